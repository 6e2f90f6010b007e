// Tests of the network layer's connections on loopback: deadlines, Close from
// another thread, broken peers, TLS trust settings. Its parsing from memory is
// net_parse_test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "net.h"
#include "peers/ws_peer.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;

// ---- Connections -------------------------------------------------------------------

class Listener {
 public:
  explicit Listener(int backlog = 4) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, backlog);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (peer_ >= 0) ::close(peer_);
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accept() {
    peer_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return peer_;
  }
  void ClosePeer() {
    ::close(peer_);
    peer_ = -1;
  }

 private:
  int fd_ = -1;
  int peer_ = -1;
  uint16_t port_ = 0;
};

struct Pair {
  std::unique_ptr<Conn> conn;
  int peer = -1;
};

Pair connectPair(Listener& l) {
  auto c = Conn::Dial(l.address());
  EXPECT_TRUE(c) << c.error().text();
  Pair p;
  p.peer = l.Accept();
  if (c) p.conn = std::move(*c);
  return p;
}

TEST(Conn, DialErrors) {
  int port;
  {
    Listener gone;
    port = std::stoi(gone.address().substr(10));
  }
  struct Case {
    std::string address, want;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + std::to_string(port), "Connection refused"},
      {"no-such-host.invalid:80", "lookup no-such-host.invalid"},
      {"127.0.0.1", "missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = Conn::Dial(c.address, 5s);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
  }
}

// A listener whose backlog is full drops further connection attempts, so the
// connect hangs until the limit ends it.
TEST(Conn, DialLimit) {
  Listener l(0);
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto hp = SplitHostPort(l.address());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->port)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto started = Clock::now();
  auto r = Conn::Dial(l.address(), 300ms);
  ::close(filler);
  ASSERT_FALSE(r) << "connected although the backlog was full";
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout) << r.error().text();
  EXPECT_EQ(r.error().text(), "dial tcp " + l.address() + ": i/o timeout");
  EXPECT_LT(Clock::now() - started, 5s);
}

// A passed deadline is a timeout and leaves the connection usable for the
// next deadline; the peer's close is the end of the stream.
TEST(Conn, ReadDeadlineAndEnd) {
  Listener l;
  auto p = connectPair(l);
  ASSERT_TRUE(p.conn);
  char buf[16];
  p.conn->SetReadDeadline(Clock::now() + 150ms);
  auto r = p.conn->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout);

  ASSERT_EQ(::send(p.peer, "hey", 3, 0), 3);
  p.conn->SetReadDeadline(Clock::now() + 5s);
  r = p.conn->Read(buf, sizeof buf);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(std::string(buf, *r), "hey");

  l.ClosePeer();
  r = p.conn->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kEndOfStream);
}

// A peer that reads nothing fills the socket buffers: the write deadline ends
// the write, and so does Close from another thread.
TEST(Conn, BlockedWriteEndsByDeadlineOrClose) {
  const std::string lots(64 << 20, 'w');
  {
    Listener l;
    auto p = connectPair(l);
    ASSERT_TRUE(p.conn);
    p.conn->SetWriteDeadline(Clock::now() + 300ms);
    auto w = p.conn->Write(lots);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), ErrorKind::kTimeout);
  }
  {
    Listener l;
    auto p = connectPair(l);
    ASSERT_TRUE(p.conn);
    auto writing = std::async(std::launch::async, [&] { return p.conn->Write(lots); });
    ASSERT_EQ(writing.wait_for(200ms), std::future_status::timeout);
    p.conn->Close();
    ASSERT_EQ(writing.wait_for(1s), std::future_status::ready);
    auto w = writing.get();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "use of closed network connection");
  }
}

// Close shuts the socket down at once (the peer sees the end although the
// Conn object lives on) and every later call fails.
TEST(Conn, CloseEndsTheConnectionForThePeer) {
  Listener l;
  auto p = connectPair(l);
  ASSERT_TRUE(p.conn);
  p.conn->Close();
  pollfd pf{p.peer, POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 2000), 1);
  char c;
  EXPECT_EQ(::recv(p.peer, &c, 1, 0), 0);
  EXPECT_FALSE(p.conn->Write("x"));
  EXPECT_FALSE(p.conn->Read(&c, 1));
  p.conn->Close();
}

// Writing into a connection the peer has reset must give an error, not
// SIGPIPE (which would end this test program), on plain TCP and over TLS.
TEST(Conn, WriteToResetPeerIsAnError) {
  {
    Listener l;
    auto p = connectPair(l);
    ASSERT_TRUE(p.conn);
    linger lg{1, 0};  // close with a reset
    ::setsockopt(p.peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    l.ClosePeer();
    Result<> w;
    for (int i = 0; i < 100 && w; ++i) w = p.conn->Write("data");
    EXPECT_FALSE(w);
  }
  {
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

// A server that never answers the handshake: the deadline ends it.
TEST(ConnTLS, HandshakeDeadline) {
  Listener l;
  auto p = connectPair(l);
  ASSERT_TRUE(p.conn);
  auto r = p.conn->StartTLS("localhost", Clock::now() + 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout);
}

}  // namespace
}  // namespace qv::net
