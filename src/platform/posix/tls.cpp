// platform_tls.h with OpenSSL: an SSL object between two memory BIOs, one
// holding the ciphertext fed in, the other collecting the ciphertext to send.
#include "platform_tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>

namespace qv::platform {
namespace {

// The OpenSSL errors queued on this thread, as one text; clears the queue.
std::string takeSslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(e);
    if (!out.empty()) out += "; ";
    out += reason ? reason : buf;
  }
  return out;
}

std::string orDefault(std::string reason, const char* otherwise) {
  return reason.empty() ? std::string(otherwise) : reason;
}

constexpr int kMaxCall = 1 << 30;

class OpenSslEngine final : public TlsEngine {
 public:
  OpenSslEngine(SSL_CTX* ctx, SSL* ssl, BIO* in, BIO* out) : ctx_(ctx), ssl_(ssl), in_(in), out_(out) {}
  ~OpenSslEngine() override {
    SSL_free(ssl_);  // also frees both BIOs
    SSL_CTX_free(ctx_);
  }

  Result<bool> Handshake(std::string& in, std::string& out) override {
    ERR_clear_error();
    feed(in);
    const int r = SSL_do_handshake(ssl_);
    drain(out);  // also the alert of a failed handshake
    if (r == 1) return true;
    const int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return false;
    std::string reason = takeSslErrors();
    if (long verify = SSL_get_verify_result(ssl_); verify != X509_V_OK) {
      return Fail(std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verify));
    }
    return Fail("tls: " + orDefault(std::move(reason), "handshake failed"));
  }

  Result<Opened> Decrypt(std::string& in, char* buf, size_t n, std::string& out) override {
    ERR_clear_error();
    feed(in);
    const int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, kMaxCall)));
    drain(out);
    if (r > 0) return Opened{static_cast<size_t>(r), false};
    switch (SSL_get_error(ssl_, r)) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        return Opened{};
      case SSL_ERROR_ZERO_RETURN:
        return Opened{0, true};
      default:
        return Fail("tls: " + orDefault(takeSslErrors(), "error"));
    }
  }

  Result<> Encrypt(std::string_view plain, std::string& out) override {
    ERR_clear_error();
    while (!plain.empty()) {
      const int r = SSL_write(ssl_, plain.data(), static_cast<int>(std::min<size_t>(plain.size(), kMaxCall)));
      drain(out);
      if (r <= 0) return Fail("tls: " + orDefault(takeSslErrors(), "error"));
      plain.remove_prefix(static_cast<size_t>(r));
    }
    return {};
  }

 private:
  // Hands all of in to the SSL object (a memory BIO takes everything).
  void feed(std::string& in) {
    std::string_view rest(in);
    while (!rest.empty()) {
      const int w = BIO_write(in_, rest.data(), static_cast<int>(std::min<size_t>(rest.size(), kMaxCall)));
      if (w <= 0) break;
      rest.remove_prefix(static_cast<size_t>(w));
    }
    in.erase(0, in.size() - rest.size());
  }
  void drain(std::string& out) {
    char buf[16 * 1024];
    for (int k; (k = BIO_read(out_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(k));
  }

  SSL_CTX* const ctx_;
  SSL* const ssl_;
  BIO* const in_;
  BIO* const out_;
};

}  // namespace

Result<std::unique_ptr<TlsEngine>> NewTlsClient(std::string_view serverName, bool byAddress,
                                                const ExtraRoots& extra) {
  const std::string name(serverName);
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return Fail("tls: " + takeSslErrors());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The system's roots always; the extra ones add to them (OpenSSL's own
  // default would use SSL_CERT_FILE / SSL_CERT_DIR instead of the system's).
  SSL_CTX_load_verify_file(ctx, X509_get_default_cert_file());
  SSL_CTX_load_verify_dir(ctx, X509_get_default_cert_dir());
  if (!extra.file.empty()) SSL_CTX_load_verify_file(ctx, extra.file.c_str());
  if (!extra.dir.empty()) SSL_CTX_load_verify_dir(ctx, extra.dir.c_str());
  ERR_clear_error();  // a missing bundle is not fatal; verification will tell

  SSL* ssl = SSL_new(ctx);
  BIO* in = ssl ? BIO_new(BIO_s_mem()) : nullptr;
  BIO* out = in ? BIO_new(BIO_s_mem()) : nullptr;
  if (!out) {
    std::string reason = takeSslErrors();
    if (in) BIO_free(in);
    if (ssl) SSL_free(ssl);
    SSL_CTX_free(ctx);
    return Fail("tls: " + orDefault(std::move(reason), "out of memory"));
  }
  SSL_set_bio(ssl, in, out);  // the SSL object owns both from here
  SSL_set_connect_state(ssl);
  if (byAddress) {
    // Without the address to check, any certificate would pass.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      return Fail("tls: invalid IP address " + name);
    }
  } else {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl, name.c_str());
  }
  return std::unique_ptr<TlsEngine>(new OpenSslEngine(ctx, ssl, in, out));
}

Result<> RandomBytes(unsigned char* dst, size_t n) {
  if (RAND_bytes(dst, static_cast<int>(n)) != 1) return Fail("random source failed");
  return {};
}

std::array<unsigned char, 20> Sha1(std::string_view data) {
  std::array<unsigned char, 20> digest{};
  static_assert(SHA_DIGEST_LENGTH == 20);
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return digest;
}

}  // namespace qv::platform
