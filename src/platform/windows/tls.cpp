// platform_tls.h on Windows: random bytes and SHA-1 from BCrypt. The TLS
// engine is not part of this build yet: NewTlsClient fails.
#include "win.h"

#include <bcrypt.h>

#include "platform_tls.h"

namespace qv::platform {

Result<std::unique_ptr<TlsEngine>> NewTlsClient(std::string_view, const ExtraRoots&) {
  return Fail("tls: not available in this build");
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
