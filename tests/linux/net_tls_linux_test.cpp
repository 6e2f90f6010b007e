// The network layer's TLS with OpenSSL's trust settings, against the
// Boost.Beast TLS server. Linux only: trust comes from SSL_CERT_FILE and
// SSL_CERT_DIR (OpenSSL's files), which the Windows build does not read (it
// trusts the system's store: tls_schannel_test under wine).
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "net.h"
#include "peers/ws_peer.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;

// Writing into a TLS connection whose server has gone must give an error, not
// SIGPIPE (which would end this test program). On plain TCP:
// Conn.WriteToResetPeerIsAnError.
TEST(ConnTLS, WriteToGoneServerIsAnError) {
  auto dir = std::filesystem::temp_directory_path() / ("net_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  testpeer::TestCA ca;
  std::string err;
  ASSERT_TRUE(testpeer::MakeTestCA(dir.string(), {"127.0.0.1"}, &ca, &err)) << err;
  ::setenv("SSL_CERT_FILE", ca.caFile.c_str(), 1);
  auto peer = std::make_unique<testpeer::WsPeer>(testpeer::WsPeerOptions{"127.0.0.1", true, ca.certFile, ca.keyFile});
  auto c = Conn::Dial("127.0.0.1:" + std::to_string(peer->port()));
  ASSERT_TRUE(c) << c.error().text();
  auto tls = (*c)->StartTLS("127.0.0.1", Clock::now() + 10s);
  ::unsetenv("SSL_CERT_FILE");
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(tls) << tls.error().text();
  EXPECT_TRUE((*c)->secure());
  peer.reset();  // the server goes away
  Result<> w;
  for (int i = 0; i < 200 && w; ++i) w = (*c)->Write(std::string(1000, 'd'));
  EXPECT_FALSE(w);
}

// Trust comes from the system's roots plus SSL_CERT_FILE or SSL_CERT_DIR
// (a hashed directory); without either, the test CA is not trusted.
TEST(ConnTLS, TrustFromFileOrDirectory) {
  auto dir = std::filesystem::temp_directory_path() / ("net_test_tls_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "hashed");
  testpeer::TestCA ca;
  std::string err;
  ASSERT_TRUE(testpeer::MakeTestCA(dir.string(), {"localhost"}, &ca, &err)) << err;
  {
    FILE* f = std::fopen(ca.caFile.c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(cert, nullptr);
    char name[32];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
    X509_free(cert);
    std::filesystem::copy_file(ca.caFile, dir / "hashed" / name);
  }
  testpeer::WsPeer peer({"127.0.0.1", true, ca.certFile, ca.keyFile});
  struct Case {
    std::string name, file, dirPath;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"neither", "", "", false},
      {"file", ca.caFile, "", true},
      {"directory", "", (dir / "hashed").string(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file.empty()) ::unsetenv("SSL_CERT_FILE"); else ::setenv("SSL_CERT_FILE", c.file.c_str(), 1);
    if (c.dirPath.empty()) ::unsetenv("SSL_CERT_DIR"); else ::setenv("SSL_CERT_DIR", c.dirPath.c_str(), 1);
    auto conn = Conn::Dial("127.0.0.1:" + std::to_string(peer.port()));
    ASSERT_TRUE(conn) << conn.error().text();
    auto r = (*conn)->StartTLS("localhost", Clock::now() + 10s);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << (r ? "" : r.error().text());
    if (!c.ok) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().text().starts_with("tls: certificate verify failed")) << r.error().text();
    }
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::net
