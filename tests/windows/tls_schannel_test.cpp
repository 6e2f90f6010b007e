// The network layer's TLS on Schannel, under wine, against Linux TLS peers
// (openssl s_server -rev, which sends each line back reversed) started by
// scripts/test.d/61-windows-tls.sh: QV_TLS_TRUSTED_PORT serves a certificate
// for "localhost" from the test CA that the script placed in the prefix's
// ROOT store, QV_TLS_UNTRUSTED_PORT one from a CA that is not there, and
// QV_LIVE_URL is the Linux stand-in service (quorvex-dev-service) over TLS
// with the same certificate, the device token QV_LIVE_TOKEN registered.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net.h"
#include "ws.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;

std::string port(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Catches records lost, split or reordered between the engine and the
// socket, on the way out and back (a line sent in pieces smaller than a
// record and one larger than the reader's piece).
TEST(Schannel, TrustedHandshakeAndEcho) {
  const std::string p = port("QV_TLS_TRUSTED_PORT");
  ASSERT_FALSE(p.empty()) << "run by scripts/test.d/61-windows-tls.sh";
  auto c = Conn::Dial("127.0.0.1:" + p);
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
    const char* portVar;
    const char* host;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"CA not in the ROOT store", "QV_TLS_UNTRUSTED_PORT", "localhost",
       "the certificate does not chain to a trusted root"},
      {"name not in the certificate", "QV_TLS_TRUSTED_PORT", "other.example",
       "the certificate does not name the host"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string p = port(k.portVar);
    ASSERT_FALSE(p.empty()) << "run by scripts/test.d/61-windows-tls.sh";
    auto c = Conn::Dial("127.0.0.1:" + p);
    ASSERT_TRUE(c) << c.error().text();
    auto tls = (*c)->StartTLS(k.host, Clock::now() + 15s);
    ASSERT_FALSE(tls) << "the handshake succeeded";
    EXPECT_EQ(tls.error().text(), std::string("tls: certificate verify failed: ") + k.reason);
  }
}

// Catches the live line failing on the Windows transport: the upgrade, a
// text each way and the close frame, over Schannel to the stand-in service.
TEST(Schannel, LiveLineThroughTheStandIn) {
  const std::string url = port("QV_LIVE_URL"), token = port("QV_LIVE_TOKEN");
  ASSERT_FALSE(url.empty()) << "run by scripts/test.d/61-windows-tls.sh";
  auto ws = dialWS(url, "/api/sync/live", token);
  ASSERT_TRUE(ws) << ws.error().text();
  ASSERT_TRUE((*ws)->SendText(R"({"t":"ping"})"));
  auto got = (*ws)->ReadText(15s);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, R"({"t":"pong"})");
  (*ws)->Close();
}

}  // namespace
}  // namespace qv::net
