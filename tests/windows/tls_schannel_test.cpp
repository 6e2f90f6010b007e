// The network layer's TLS on Schannel and the live line over it, under wine,
// against Linux peers that tests/windows/api-service.sh starts as the CTest
// fixture and describes in the folder QV_API_SERVICE_DIR: echo.address is an
// openssl s_server -rev (each line sent back reversed) with a certificate for
// "localhost" from the test CA that the fixture placed in the prefix's ROOT
// store; untrusted.url serves one from a CA that is not there; tls.url is the
// Linux stand-in service (quorvex-dev-service) over TLS with the trusted
// certificate, the device token in token; proxy.url a tinyproxy, whose log is
// tinyproxy.log; loopback.name a host name other than "localhost" that
// resolves to loopback and that the certificates also name.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture_file.h"
#include "net.h"
#include "test_util.h"
#include "ws.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;

using testutil::FixtureFile;

// "host:port" of a fixture URL such as "https://127.0.0.1:4431".
std::string addressOf(const std::string& url) {
  const size_t at = url.find("://");
  return at == std::string::npos ? url : url.substr(at + 3);
}

std::string portOf(const std::string& url) { return url.substr(url.rfind(':') + 1); }

constexpr const char* kNoFixture = "no peer: QV_API_SERVICE_DIR is not set up by the fixture";

// Unsets the proxy variables for one test (on Windows either case is one
// variable), so that only what a case sets decides the route.
struct NoProxyEnv {
  testutil::ScopedEnv http{"HTTP_PROXY", std::nullopt}, https{"HTTPS_PROXY", std::nullopt},
      no{"NO_PROXY", std::nullopt};
};

// Catches records lost, split or reordered between the engine and the
// socket, on the way out and back (a line sent in pieces smaller than a
// record and one larger than the reader's piece).
TEST(Schannel, TrustedHandshakeAndEcho) {
  const std::string address = FixtureFile("echo.address");
  ASSERT_FALSE(address.empty()) << kNoFixture;
  auto c = Conn::Dial(address);
  ASSERT_TRUE(c) << c.error().text();
  auto tls = (*c)->StartTLS("localhost", Clock::now() + 15s);
  ASSERT_TRUE(tls) << tls.error().text();
  EXPECT_TRUE((*c)->secure());
  std::string line;
  for (int i = 0; i < 3000; i++) line += static_cast<char>('a' + i % 26);
  for (const std::string& sent : {std::string("ping"), line}) {
    SCOPED_TRACE(sent.size());
    ASSERT_TRUE((*c)->Write(sent + "\n"));
    (*c)->SetReadDeadline(Clock::now() + 15s);
    BufReader br(**c);
    auto got = br.ReadLine(1 << 20);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, std::string(sent.rbegin(), sent.rend()));
  }
  (*c)->Close();
}

// Catches a certificate accepted without our own chain and name check
// (wine's Schannel accepts any), with the Linux build's text prefix.
TEST(Schannel, UntrustedOrMisnamedServerFails) {
  struct Case {
    const char* name;
    const char* file;
    const char* host;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"CA not in the ROOT store", "untrusted.url", "localhost",
       "the certificate does not chain to a trusted root"},
      {"name not in the certificate", "echo.address", "other.example",
       "the certificate does not name the host"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string address = addressOf(FixtureFile(k.file));
    ASSERT_FALSE(address.empty()) << kNoFixture;
    auto c = Conn::Dial(address);
    ASSERT_TRUE(c) << c.error().text();
    auto tls = (*c)->StartTLS(k.host, Clock::now() + 15s);
    ASSERT_FALSE(tls) << "the handshake succeeded";
    EXPECT_EQ(tls.error().text(), std::string("tls: certificate verify failed: ") + k.reason);
  }
}

// The live line on the Windows transport: the upgrade, a text each way and
// the close frame, over Schannel to the stand-in service.
void pingPong(const std::string& url) {
  auto ws = dialWS(url, "/api/sync/live", FixtureFile("token"));
  ASSERT_TRUE(ws) << ws.error().text();
  ASSERT_TRUE((*ws)->SendText(R"({"t":"ping"})"));
  auto got = (*ws)->ReadText(15s);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, R"({"t":"pong"})");
  (*ws)->Close();
}

// Catches the live line failing over Schannel when it goes direct.
TEST(Schannel, LiveLineToTheStandIn) {
  const std::string url = FixtureFile("tls.url");
  ASSERT_FALSE(url.empty()) << kNoFixture;
  NoProxyEnv env;
  pingPong("https://localhost:" + portOf(url));
}

// Catches the live line's own CONNECT failing on Winsock, or TLS inside the
// tunnel failing (the server name and the certificate check are those of the
// target, not of the proxy). What tinyproxy logged during the case shows that
// the tunnel was used.
TEST(Schannel, LiveLineThroughTinyproxy) {
  const std::string url = FixtureFile("tls.url"), proxy = FixtureFile("proxy.url");
  ASSERT_FALSE(url.empty() || proxy.empty()) << kNoFixture;
  const std::string name = FixtureFile("loopback.name");
  if (name.empty()) GTEST_SKIP() << "no host name other than localhost resolves to loopback";
  NoProxyEnv env;
  testutil::ScopedEnv via("HTTPS_PROXY", proxy);
  const size_t logged = FixtureFile("tinyproxy.log").size();
  ASSERT_NO_FATAL_FAILURE(pingPong("https://" + name + ":" + portOf(url)));
  const std::string log = FixtureFile("tinyproxy.log").substr(logged);
  EXPECT_NE(log.find("CONNECT " + name + ":" + portOf(url) + " HTTP/1.1"), std::string::npos)
      << "the connection did not go through the proxy:\n"
      << log;
}

}  // namespace
}  // namespace qv::net
