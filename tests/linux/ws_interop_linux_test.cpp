// The WebSocket client against a Boost.Beast server: plain, TLS (trust,
// names, an IPv6 literal), TLS through tinyproxy, the default ports, and
// writers, a reader and a closer at once. Linux only: the server is a Linux
// library and tinyproxy a Linux program; the live line over TLS and through
// tinyproxy runs under wine in tls_schannel_test, against Linux-side peers.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "loopback_peer.h"
#include "peers/ws_peer.h"
#include "test_util.h"
#include "ws.h"
#include "ws_test_util.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using RawPeer = testutil::LoopbackPeer;
using testpeer::WsPeer;

// ---- Boost.Beast as the server --------------------------------------------------------

// A directory for this process's certificates and proxy files, removed at exit.
std::filesystem::path tempDir() {
  struct Root {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("ws_test_" + std::to_string(::getpid()));
    ~Root() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static Root root;
  std::filesystem::create_directories(root.path);
  return root.path;
}

// The host name of this machine when it resolves to a loopback address: the
// proxy is never used for "localhost" or loopback literals, so the tunnel
// test needs another name for this machine.
std::optional<std::string> loopbackHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || std::string(name) == "localhost") return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0) return std::nullopt;
  bool loop = (ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr) >> 24) == 127;
  freeaddrinfo(res);
  if (!loop) return std::nullopt;
  return std::string(name);
}

// tinyproxy on a loopback port, in the foreground as a child process.
class Tinyproxy {
 public:
  explicit Tinyproxy(const std::filesystem::path& dir) {
    {
      RawPeer probe;  // a free port: bound and released
      port_ = probe.port();
    }
    std::filesystem::path conf = dir / "tinyproxy.conf";
    log_ = dir / "tinyproxy.log";
    std::filesystem::remove(log_);
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nLogLevel Connect\n"
                        << "LogFile \"" << log_.string() << "\"\n"
                        << "MaxClients 20\nAllow 127.0.0.1\nUser root\nGroup root\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), nullptr);
      ::_exit(127);
    }
    // Ready when it accepts connections.
    for (int i = 0; i < 100; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  ~Tinyproxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  std::string Log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
};

// Peer options for plain or TLS; for TLS a new test CA, trusted through
// SSL_CERT_FILE for the rest of the test.
testpeer::WsPeerOptions peerOptions(bool tls, EnvGuard& env, std::vector<std::string> names = {"127.0.0.1"}) {
  testpeer::WsPeerOptions opts;
  if (!tls) return opts;
  static int n = 0;
  auto dir = tempDir() / std::to_string(++n);
  std::filesystem::create_directories(dir);
  testpeer::TestCA ca;
  std::string err;
  EXPECT_TRUE(testpeer::MakeTestCA(dir.string(), names, &ca, &err)) << err;
  env.Set("SSL_CERT_FILE", ca.caFile);
  opts.tls = true;
  opts.certFile = ca.certFile;
  opts.keyFile = ca.keyFile;
  return opts;
}

enum class Route { kPlain, kTLS, kTLSThroughProxy };

struct InteropCase {
  std::string name;
  Route route;
};

// Names the case in test listings (otherwise GoogleTest prints its bytes).
void PrintTo(const InteropCase& c, std::ostream* os) { *os << c.name; }

class WsInterop : public ::testing::TestWithParam<InteropCase> {};

// Text both ways, the peer's ping answered with its payload, a pong for the
// client's ping skipped by ReadText, and the close status 1000 as Beast
// parsed it.
TEST_P(WsInterop, TextPingClose) {
  const Route route = GetParam().route;
  EnvGuard env;
  clearProxyEnv(env);
  testpeer::WsPeerOptions opts;
  std::string host = "127.0.0.1";
  std::optional<Tinyproxy> proxy;
  auto dir = tempDir();
  if (route == Route::kTLSThroughProxy) {
    auto name = loopbackHostName();
    if (!name) GTEST_SKIP() << "this machine's host name does not resolve to a loopback address";
    host = *name;
  }
  opts = peerOptions(route != Route::kPlain, env, {"127.0.0.1", host});
  if (route == Route::kTLSThroughProxy) {
    proxy.emplace(dir);
    ASSERT_TRUE(proxy->ready()) << "tinyproxy did not start";
    env.Set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy->port()));
  }
  WsPeer peer(opts);
  auto ws = dialWS(peer.baseURL(host) + "/", "/api/sync/live", "tok-1");
  ASSERT_TRUE(ws) << ws.error().text();
  auto up = peer.NextUpgrade(5s);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->target, "/api/sync/live");
  EXPECT_EQ(up->Header("Host"), host + ":" + std::to_string(peer.port()));
  EXPECT_EQ(up->Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(up->Header("X-App-Version"), AppVersion);

  ASSERT_TRUE((*ws)->SendText("hello"));
  ASSERT_TRUE((*ws)->SendText(std::string(70000, 'L')));
  EXPECT_EQ(peer.NextText(5s), "hello");
  EXPECT_EQ(peer.NextText(5s), std::string(70000, 'L'));

  ASSERT_TRUE((*ws)->writeFrame(9, "client ping"));  // Beast's pong is skipped
  ASSERT_TRUE(peer.SendPing("are you there"));
  ASSERT_TRUE(peer.SendText("from peer"));
  auto got = (*ws)->ReadText(5s);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "from peer");
  EXPECT_EQ(peer.NextPong(5s), "are you there");

  (*ws)->Close();
  EXPECT_EQ(peer.NextClose(5s), 1000);
  if (proxy) {
    EXPECT_NE(proxy->Log().find("Established connection to host \"" + host + "\""), std::string::npos)
        << "the connection did not go through the proxy:\n" << proxy->Log();
  }
}

TEST(WsClose, PeerCloseEndsTheStream) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    EnvGuard env;
    clearProxyEnv(env);
    WsPeer peer(peerOptions(tls, env));
    auto ws = dialWS(peer.baseURL(), "/api/sync/live", "tok");
    ASSERT_TRUE(ws) << ws.error().text();
    ASSERT_TRUE(peer.NextUpgrade(5s));
    ASSERT_TRUE(peer.SendClose(1000));
    auto got = (*ws)->ReadText(5s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::kEndOfStream);
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, WsInterop,
                         ::testing::Values(InteropCase{"Plain", Route::kPlain}, InteropCase{"TLS", Route::kTLS},
                                           InteropCase{"TLSThroughTinyproxy", Route::kTLSThroughProxy}),
                         [](const auto& info) { return info.param.name; });

// Certificates that do not chain to a trusted root or do not name the host
// end the dial with the TLS layer's error, before any upgrade request.
TEST(WsTLS, UntrustedOrMisnamedServer) {
  auto dir = tempDir() / "tls-bad";
  std::filesystem::create_directories(dir / "other");
  testpeer::TestCA served, other;
  std::string err;
  ASSERT_TRUE(testpeer::MakeTestCA(dir.string(), {"localhost"}, &served, &err)) << err;
  ASSERT_TRUE(testpeer::MakeTestCA((dir / "other").string(), {"localhost"}, &other, &err)) << err;
  struct Case {
    std::string name, trusted, host, want;
  };
  const std::vector<Case> cases = {
      {"unknown CA", other.caFile, "localhost", "certificate verify failed"},
      {"name not in the certificate", served.caFile, "127.0.0.1", "certificate verify failed"},
  };
  WsPeer peer({"127.0.0.1", true, served.certFile, served.keyFile});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    clearProxyEnv(env);
    env.Set("SSL_CERT_FILE", c.trusted);
    auto r = dialWS(peer.baseURL(c.host), "/api/sync/live", "tok");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
    EXPECT_FALSE(peer.NextUpgrade(100ms));
  }
}

// A bracketed IPv6 literal: connected to without brackets, verified against
// the certificate's IP address entry, not sent as server name (names only),
// and sent in brackets as Host.
TEST(WsTLS, IPv6Literal) {
  EnvGuard env;
  clearProxyEnv(env);
  auto opts = peerOptions(true, env, {"::1"});
  opts.listenHost = "::1";
  WsPeer peer(opts);
  auto ws = dialWS(peer.baseURL("::1"), "/api/sync/live", "tok");
  ASSERT_TRUE(ws) << ws.error().text();
  EXPECT_EQ(peer.NextServerName(5s), "") << "an address was sent as server name";
  auto up = peer.NextUpgrade(5s);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->Header("Host"), "[::1]:" + std::to_string(peer.port()));
  ASSERT_TRUE((*ws)->SendText("v6"));
  EXPECT_EQ(peer.NextText(5s), "v6");
}

// The default port of each scheme and an explicit one, on real connections:
// http without a port goes to port 80 in clear text with a Host without
// port; https on 8443 with a trailing "/" sends the bare host name as server
// name, the port in Host, and the target without a doubled "/".
TEST(WsDial, DefaultAndExplicitPorts) {
  {
    SCOPED_TRACE("http, no port");
    RawPeer peer("127.0.0.2", 80);
    auto dial = std::async(std::launch::async, [&] { return dialWS("http://127.0.0.2", "/api/sync/live", "tok"); });
    ASSERT_TRUE(peer.Accept());
    std::string req = peer.ReadHead();
    EXPECT_TRUE(req.starts_with("GET /api/sync/live HTTP/1.1\r\nHost: 127.0.0.2\r\n")) << req;
    peer.Write(switching(acceptFor(headerValue(req, "Sec-Websocket-Key"))));
    auto r = dial.get();
    EXPECT_TRUE(r) << r.error().text();
  }
  {
    SCOPED_TRACE("https, port 8443, trailing slash");
    EnvGuard env;
    clearProxyEnv(env);
    auto opts = peerOptions(true, env, {"localhost"});
    opts.port = 8443;
    WsPeer peer(opts);
    auto ws = dialWS("https://localhost:8443/", "/api/sync/live", "tok");
    ASSERT_TRUE(ws) << ws.error().text();
    EXPECT_EQ(peer.NextServerName(5s), "localhost");
    auto up = peer.NextUpgrade(5s);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->target, "/api/sync/live");
    EXPECT_EQ(up->Header("Host"), "localhost:8443");
  }
}

// ---- Concurrency -----------------------------------------------------------------------

// Several writers, one reader, one closer: every message that reaches Beast
// is whole and valid (Beast fails the connection on any malformed frame, and
// a close status other than 1000 would show it), each writer's messages keep
// their order, every send that succeeded arrives (none is left behind the
// close frame), and the reader ends when Close comes.
void concurrentWriters(bool tls) {
  EnvGuard env;
  clearProxyEnv(env);
  WsPeer peer(peerOptions(tls, env));
  auto dialed = dialWS(peer.baseURL(), "/api/sync/live", "tok");
  ASSERT_TRUE(dialed) << dialed.error().text();
  std::shared_ptr<wsConn> ws = *dialed;
  constexpr int kWriters = 4;
  constexpr int kEach = 2000;

  auto reader = std::async(std::launch::async, [ws] {
    for (;;) {
      auto r = ws->ReadText(30s);
      if (!r) return r.error();
    }
  });
  std::atomic<int> sent{0};
  std::latch halfway(1);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([ws, w, &sent, &halfway] {
      bool counted = false;
      for (int i = 0; i < kEach; ++i) {
        if (w == 0 && i == kEach / 2) {
          halfway.count_down();
          counted = true;
        }
        // Sizes cross the 7-bit / 16-bit length forms.
        std::string text = std::to_string(w) + ":" + std::to_string(i) + ":" + std::string((i * 37) % 300, 'x');
        if (!ws->SendText(text)) break;
        ++sent;
      }
      if (w == 0 && !counted) halfway.count_down();  // failed early: let the closer go
    });
  }
  std::thread closer([ws, &halfway] {
    halfway.wait();
    ws->Close();
  });
  for (auto& t : writers) t.join();
  closer.join();
  auto readerEnd = reader.wait_for(5s);
  ASSERT_EQ(readerEnd, std::future_status::ready) << "ReadText did not end after Close";

  std::vector<int> last(kWriters, -1);
  int received = 0;
  while (auto text = peer.NextText(2s)) {
    ++received;
    size_t a = text->find(':'), b = text->find(':', a + 1);
    ASSERT_NE(b, std::string::npos) << *text;
    int w = std::stoi(text->substr(0, a)), i = std::stoi(text->substr(a + 1, b - a - 1));
    ASSERT_TRUE(w >= 0 && w < kWriters);
    EXPECT_GT(i, last[w]) << "writer " << w << " out of order";
    last[w] = i;
    EXPECT_EQ(text->substr(b + 1), std::string((i * 37) % 300, 'x'));
  }
  EXPECT_GE(sent.load(), kEach / 2);
  EXPECT_EQ(received, sent.load());
  EXPECT_EQ(peer.NextClose(5s), 1000) << "Beast did not see a clean close after whole frames";
}

TEST(WsConcurrency, WritersReaderAndCloserPlain) { concurrentWriters(false); }
TEST(WsConcurrency, WritersReaderAndCloserTLS) { concurrentWriters(true); }

// Close from another thread ends a ReadText that waits without a deadline
// worth speaking of, at once.
TEST(WsConcurrency, CloseWakesABlockedRead) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    EnvGuard env;
    clearProxyEnv(env);
    WsPeer peer(peerOptions(tls, env));
    auto ws = dialWS(peer.baseURL(), "/api/sync/live", "tok");
    ASSERT_TRUE(ws) << ws.error().text();
    auto reading = std::async(std::launch::async, [&] { return (*ws)->ReadText(60s); });
    ASSERT_EQ(reading.wait_for(200ms), std::future_status::timeout);  // really blocked
    (*ws)->Close();
    ASSERT_EQ(reading.wait_for(1s), std::future_status::ready);
    auto r = reading.get();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().kind(), ErrorKind::kTimeout);
    EXPECT_EQ(peer.NextClose(5s), 1000);
  }
}

}  // namespace
}  // namespace qv
