// platform_tls.h on Windows: the TLS engine on Schannel (SSPI), and random
// bytes and SHA-1 from BCrypt.
//
// Schannel runs with manual credential validation: the server's chain is
// checked here against the system's roots and the host name
// (CertGetCertificateChain, then CertVerifyCertificateChainPolicy with the
// SSL policy, judged by its dwError), because Schannel's own check is not done
// on every system (wine's passes any certificate). Renegotiation is refused
// on TLS 1.2; on TLS 1.3 the same status carries post-handshake messages
// (session tickets, key updates), which are handed back to Schannel.
#include "win.h"

// SCH_CREDENTIALS (TLS 1.3 capable) is declared only with this, and needs
// the NT types of winternl.h.
#define SCHANNEL_USE_BLACKLISTS
#include <winternl.h>

#include <bcrypt.h>
#include <schannel.h>
#define SECURITY_WIN32
#include <security.h>
#include <sspi.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform_tls.h"

namespace qv::platform {
namespace {

// The system's message for a SECURITY_STATUS or certificate error.
std::string statusText(long status) { return win::systemMessage(static_cast<unsigned long>(status)); }

Error tlsError(long status) { return Error("tls: " + statusText(status)); }

// The reasons a chain is refused, in plain words; the system's for others.
std::string verifyText(DWORD err) {
  switch (err) {
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
    case static_cast<DWORD>(CERT_E_CHAINING):
      return "the certificate does not chain to a trusted root";
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return "the certificate does not name the host";
    case static_cast<DWORD>(CERT_E_EXPIRED):
      return "the certificate has expired or is not yet valid";
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
      return "the certificate is not for a server";
    case static_cast<DWORD>(CRYPT_E_REVOKED):
      return "the certificate has been revoked";
    default:
      return statusText(static_cast<long>(err));
  }
}

SecBuffer* findBuffer(SecBufferDesc& desc, unsigned long type) {
  for (unsigned long i = 0; i < desc.cBuffers; i++) {
    if (desc.pBuffers[i].BufferType == type) return &desc.pBuffers[i];
  }
  return nullptr;
}

// Keeps only the unused tail of in that Schannel reported as extra.
void keepExtra(std::string& in, SecBufferDesc& desc) {
  SecBuffer* extra = findBuffer(desc, SECBUFFER_EXTRA);
  const size_t keep = extra ? std::min<size_t>(extra->cbBuffer, in.size()) : 0;
  in.erase(0, in.size() - keep);
}

class SchannelEngine final : public TlsEngine {
 public:
  SchannelEngine(CredHandle cred, std::wstring name, bool byAddress)
      : cred_(cred), name_(std::move(name)), byAddress_(byAddress) {}
  ~SchannelEngine() override {
    if (haveCtx_) DeleteSecurityContext(&ctx_);
    FreeCredentialsHandle(&cred_);
  }

  Result<bool> Handshake(std::string& in, std::string& out) override {
    if (done_) return true;
    for (;;) {
      if (haveCtx_ && in.empty()) return false;
      SecBuffer inBufs[2] = {{static_cast<unsigned long>(in.size()), SECBUFFER_TOKEN, in.data()},
                             {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inBufs};
      SECURITY_STATUS st = step(haveCtx_ ? &inDesc : nullptr, out);
      if (st == SEC_E_INCOMPLETE_MESSAGE) return false;  // in is kept whole
      if (!haveCtx_) {
        if (st < 0) return Fail(tlsError(st));  // no context was made
        haveCtx_ = true;
      } else {
        keepExtra(in, inDesc);
      }
      if (st == SEC_E_OK) {
        if (auto v = verifyServer(); !v) return Fail(v.error());
        st = QueryContextAttributesW(&ctx_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
        if (st != SEC_E_OK) return Fail(tlsError(st));
        done_ = true;
        return true;  // what is left of in is application data
      }
      if (st == SEC_I_CONTINUE_NEEDED || st == SEC_I_INCOMPLETE_CREDENTIALS) continue;  // no client certificate
      return Fail(tlsError(st));
    }
  }

  Result<Opened> Decrypt(std::string& in, char* buf, size_t n, std::string& out) override {
    for (;;) {
      if (!plain_.empty()) {
        const size_t k = std::min(n, plain_.size());
        std::memcpy(buf, plain_.data(), k);
        plain_.erase(0, k);
        return Opened{k, false};
      }
      if (closed_) return Opened{0, true};
      if (in.empty()) return Opened{};
      SecBuffer b[4] = {{static_cast<unsigned long>(in.size()), SECBUFFER_DATA, in.data()},
                        {0, SECBUFFER_EMPTY, nullptr},
                        {0, SECBUFFER_EMPTY, nullptr},
                        {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
      SECURITY_STATUS st = DecryptMessage(&ctx_, &desc, 0, nullptr);
      if (st == SEC_E_INCOMPLETE_MESSAGE) return Opened{};
      if (st == SEC_I_CONTEXT_EXPIRED) {  // the peer's close_notify (Windows)
        closed_ = true;
        continue;
      }
      if (st != SEC_E_OK && st != SEC_I_RENEGOTIATE) return Fail(tlsError(st));
      SecBuffer* data = findBuffer(desc, SECBUFFER_DATA);
      if (data && data->cbBuffer > 0) plain_.assign(static_cast<const char*>(data->pvBuffer), data->cbBuffer);
      const bool emptyRecord = plain_.empty() && findBuffer(desc, SECBUFFER_EXTRA) == nullptr;
      keepExtra(in, desc);  // the data pointed into in: copied first
      if (st == SEC_I_RENEGOTIATE) {
        if (auto r = postHandshake(in, out); !r) return Fail(r.error());
        continue;
      }
      // wine reports the peer's close_notify as an empty record.
      if (emptyRecord) closed_ = true;
    }
  }

  Result<> Encrypt(std::string_view plain, std::string& out) override {
    while (!plain.empty()) {
      const size_t k = std::min<size_t>(plain.size(), sizes_.cbMaximumMessage);
      std::string rec(sizes_.cbHeader + k + sizes_.cbTrailer, '\0');
      std::memcpy(rec.data() + sizes_.cbHeader, plain.data(), k);
      SecBuffer b[4] = {{sizes_.cbHeader, SECBUFFER_STREAM_HEADER, rec.data()},
                        {static_cast<unsigned long>(k), SECBUFFER_DATA, rec.data() + sizes_.cbHeader},
                        {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, rec.data() + sizes_.cbHeader + k},
                        {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
      SECURITY_STATUS st = EncryptMessage(&ctx_, 0, &desc, 0);
      if (st != SEC_E_OK) return Fail(tlsError(st));
      // The sizes Schannel filled in, not the maxima.
      for (unsigned long type : {SECBUFFER_STREAM_HEADER, SECBUFFER_DATA, SECBUFFER_STREAM_TRAILER}) {
        SecBuffer* part = findBuffer(desc, type);
        if (part && part->cbBuffer > 0) out.append(static_cast<const char*>(part->pvBuffer), part->cbBuffer);
      }
      plain.remove_prefix(k);
    }
    return {};
  }

 private:
  // One InitializeSecurityContextW call; its output token goes to out.
  SECURITY_STATUS step(SecBufferDesc* input, std::string& out) {
    SecBuffer outBuf{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuf};
    const unsigned long want = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                               ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;
    unsigned long got = 0;
    // The server name (SNI) only for a host name.
    wchar_t* target = byAddress_ ? nullptr : name_.data();
    SECURITY_STATUS st = InitializeSecurityContextW(&cred_, haveCtx_ ? &ctx_ : nullptr, target, want, 0, 0, input,
                                                    0, haveCtx_ ? nullptr : &ctx_, &outDesc, &got, nullptr);
    if (outBuf.pvBuffer) {
      if (outBuf.cbBuffer > 0 && st != SEC_E_INCOMPLETE_MESSAGE) {
        out.append(static_cast<const char*>(outBuf.pvBuffer), outBuf.cbBuffer);
      }
      FreeContextBuffer(outBuf.pvBuffer);
    }
    return st;
  }

  // SEC_I_RENEGOTIATE: on TLS 1.2 the server asks for a new handshake, which
  // is refused; on TLS 1.3 the messages in in go back to Schannel.
  Result<> postHandshake(std::string& in, std::string& out) {
    SecPkgContext_ConnectionInfo info{};
    if (QueryContextAttributesW(&ctx_, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK ||
        (info.dwProtocol & SP_PROT_TLS1_3_CLIENT) == 0) {
      return Fail("tls: renegotiation refused");
    }
    SecBuffer inBufs[2] = {{static_cast<unsigned long>(in.size()), SECBUFFER_TOKEN, in.data()},
                           {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inBufs};
    SECURITY_STATUS st = step(&inDesc, out);
    if (st != SEC_E_OK && st != SEC_I_CONTINUE_NEEDED && st != SEC_E_INCOMPLETE_MESSAGE) return Fail(tlsError(st));
    if (st != SEC_E_INCOMPLETE_MESSAGE) keepExtra(in, inDesc);
    return {};
  }

  // The server's chain against the system's roots and the name.
  Result<> verifyServer() {
    PCCERT_CONTEXT cert = nullptr;
    SECURITY_STATUS st = QueryContextAttributesW(&ctx_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert);
    if (st != SEC_E_OK || !cert) return Fail("tls: certificate verify failed: the server sent no certificate");
    LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH), const_cast<LPSTR>(szOID_SERVER_GATED_CRYPTO),
                      const_cast<LPSTR>(szOID_SGC_NETSCAPE)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    para.RequestedUsage.Usage.cUsageIdentifier = 3;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    BOOL built = CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &para, 0, nullptr, &chain);
    CertFreeCertificateContext(cert);
    if (!built || !chain) {
      return Fail("tls: certificate verify failed: " + verifyText(GetLastError()));
    }
    HTTPSPolicyCallbackData https{};
    https.cbStruct = sizeof https;
    https.dwAuthType = AUTHTYPE_SERVER;
    https.pwszServerName = name_.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &https;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    BOOL ran = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status);
    const DWORD trust = chain->TrustStatus.dwErrorStatus;
    CertFreeCertificateChain(chain);
    // The chain's own verdict as well: wine's SSL policy passes a chain that
    // ends below any root (a server that sends its certificate alone, from a
    // CA the store does not hold), which Windows reports as CERT_E_CHAINING.
    if (trust & (CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_CYCLIC)) {
      return Fail("tls: certificate verify failed: " + verifyText(static_cast<DWORD>(CERT_E_CHAINING)));
    }
    if (trust & CERT_TRUST_IS_UNTRUSTED_ROOT) {
      return Fail("tls: certificate verify failed: " + verifyText(static_cast<DWORD>(CERT_E_UNTRUSTEDROOT)));
    }
    if (trust & (CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_REVOKED |
                 CERT_TRUST_IS_NOT_VALID_FOR_USAGE)) {
      return Fail("tls: certificate verify failed: " + verifyText(static_cast<DWORD>(TRUST_E_FAIL)));
    }
    // The BOOL says only whether the check ran; dwError is its verdict.
    if (!ran) return Fail("tls: certificate verify failed: " + verifyText(GetLastError()));
    if (status.dwError != 0) return Fail("tls: certificate verify failed: " + verifyText(status.dwError));
    return {};
  }

  CredHandle cred_;
  CtxtHandle ctx_{};
  bool haveCtx_ = false;
  bool done_ = false;
  bool closed_ = false;
  std::wstring name_;
  const bool byAddress_;
  SecPkgContext_StreamSizes sizes_{};
  std::string plain_;  // decrypted, not yet handed out
};

// Credentials for a client that sends no certificate and checks the server
// itself: TLS 1.2 and later through SCH_CREDENTIALS, which older systems lack;
// there TLS 1.2 alone through SCHANNEL_CRED.
Result<CredHandle> acquire() {
  CredHandle cred{};
  TimeStamp expiry;
  const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  TLS_PARAMETERS params{};
  params.grbitDisabledProtocols = static_cast<DWORD>(~(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT));
  SCH_CREDENTIALS sch{};
  sch.dwVersion = SCH_CREDENTIALS_VERSION;
  sch.dwFlags = flags;
  sch.cTlsParameters = 1;
  sch.pTlsParameters = &params;
  SECURITY_STATUS st = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                                 nullptr, &sch, nullptr, nullptr, &cred, &expiry);
  if (st == SEC_E_OK) return cred;
  SCHANNEL_CRED old{};
  old.dwVersion = SCHANNEL_CRED_VERSION;
  old.dwFlags = flags;
  old.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  st = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &old,
                                 nullptr, nullptr, &cred, &expiry);
  if (st != SEC_E_OK) return Fail(tlsError(st));
  return cred;
}

}  // namespace

Result<std::unique_ptr<TlsEngine>> NewTlsClient(std::string_view serverName, bool byAddress,
                                                const ExtraRoots&) {
  // The extra roots of SSL_CERT_FILE / SSL_CERT_DIR are an OpenSSL
  // convention; Windows trusts its certificate store.
  auto cred = acquire();
  if (!cred) return Fail(cred.error());
  return std::unique_ptr<TlsEngine>(new SchannelEngine(*cred, win::widen(serverName), byAddress));
}

Result<> RandomBytes(unsigned char* dst, size_t n) {
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, dst, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return Fail("random source failed");
  }
  return {};
}

std::array<unsigned char, 20> Sha1(std::string_view data) {
  std::array<unsigned char, 20> digest{};
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // Every step succeeds for SHA-1 on every Windows release; a failure leaves
  // the digest zero, which no peer accepts.
  if (BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA1_ALGORITHM, nullptr, 0))) {
    if (BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0))) {
      BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), static_cast<ULONG>(data.size()), 0);
      BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
      BCryptDestroyHash(hash);
    }
    BCryptCloseAlgorithmProvider(alg, 0);
  }
  return digest;
}

}  // namespace qv::platform
