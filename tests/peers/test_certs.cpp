// Throw-away certificates with OpenSSL's API: P-256 keys, a self-signed CA
// and a server certificate it signs, valid from an hour ago for two days.
#include "peers/test_certs.h"

#include <cstdio>
#include <memory>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qv::dev {

namespace {

// Builds a CA and a server certificate in memory and writes them, with the server's key, as PEM
// files. Keys come first, then a certificate body per key, then the extensions, and the CA's
// signature last because it covers all of these. Each OpenSSL object sits in an owning pointer, so
// an early return on failure frees whatever was made so far.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(FILE* p) const { std::fclose(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// ERR_get_error takes the oldest entry off this thread's error queue, so call it right after the
// failing step.
std::string OpenSslError(const char* what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// The context gives OpenSSL the certificates that values such as "hash" and "keyid:always" are
// computed from, so the subject's public key must be set before. X509_add_ext stores a copy, hence
// the free here.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Returns an unsigned certificate without an issuer name; the caller sets the issuer, adds
// extensions and signs. Version 2 is how X.509 encodes v3, which extensions require.
Owned<X509> NewCert(EVP_PKEY* key, const char* commonName) {
  Owned<X509> cert(X509_new());
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit leaves a 127-bit serial that fits 16 bytes in DER without a leading zero
  // byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
  X509_set_pubkey(cert.get(), key);
  // This is the certificate's own name object, so the entries land in the certificate and nothing
  // is freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Quorvex Sync tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  return cert;
}

// A non-null cert selects the certificate and key is ignored; otherwise the key is written
// unencrypted.
bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  Owned<FILE> f(std::fopen(path.c_str(), "w"));
  if (!f) return false;
  if (cert != nullptr) return PEM_write_X509(f.get(), cert) == 1;
  return PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

}  // namespace

// *out is set only on success, but a failure during writing can leave earlier files in dir.
bool MakeTestCerts(const std::string& dir, TestCerts* out, std::string* error) {
  auto fail = [&](const char* what) {
    if (error) *error = OpenSslError(what);
    return false;
  };
  Owned<EVP_PKEY> caKey(EVP_EC_gen("P-256"));
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!caKey || !key) return fail("key generation");

  Owned<X509> ca = NewCert(caKey.get(), "Quorvex Sync test CA");
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  if (!AddExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0) {
    return fail("CA certificate");
  }

  Owned<X509> cert = NewCert(key.get(), "localhost");
  // Chain building matches this name against the CA's subject, so the two must be equal.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  if (!AddExt(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExt(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExt(cert.get(), ca.get(), NID_subject_alt_name,
              "DNS:localhost,IP:127.0.0.1,IP:0:0:0:0:0:0:0:1,IP:0.0.0.0") ||
      !AddExt(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
      X509_sign(cert.get(), caKey.get(), EVP_sha256()) == 0) {
    return fail("server certificate");
  }

  TestCerts c{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  if (!WritePem(c.caFile, ca.get(), nullptr) || !WritePem(c.certFile, cert.get(), nullptr) ||
      !WritePem(c.keyFile, nullptr, key.get())) {
    if (error) *error = "cannot write the certificate files in " + dir;
    return false;
  }
  *out = std::move(c);
  return true;
}

}  // namespace qv::dev
