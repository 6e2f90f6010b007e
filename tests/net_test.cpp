// Tests of the network layer: address splitting, the buffered reader and the
// HTTP answer parser from memory, and connections (deadlines, Close from
// another thread, broken peers, TLS trust settings) on loopback.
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

// ---- Addresses ----------------------------------------------------------------

TEST(SplitHostPort, Forms) {
  struct Case {
    std::string in, host, port, err;
  };
  const std::vector<Case> cases = {
      {"svc.example:443", "svc.example", "443", ""},
      {"127.0.0.1:80", "127.0.0.1", "80", ""},
      {"[::1]:8443", "::1", "8443", ""},
      {":80", "", "80", ""},
      {"svc.example", "", "", "missing port in address"},
      {"[::1]", "", "", "missing port in address"},
      {"::1:80", "", "", "too many colons in address"},
      {"[::1:80", "", "", "missing ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find(c.err), std::string::npos) << r.error().text();
    }
  }
}

// ---- Buffered reader -------------------------------------------------------------

// Hands out its bytes in pieces of the given sizes (in turn), then the end.
class PieceSource : public Source {
 public:
  PieceSource(std::string data, std::vector<size_t> pieces) : data_(std::move(data)), pieces_(std::move(pieces)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    ++reads;
    if (pos_ == data_.size()) return Fail("EOF", ErrorKind::kEndOfStream);
    size_t k = std::min({n, data_.size() - pos_, pieces_[turn_++ % pieces_.size()]});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    largest = std::max(largest, n);
    return k;
  }
  int reads = 0;
  size_t largest = 0;  // the largest request seen

 private:
  std::string data_;
  std::vector<size_t> pieces_;
  size_t pos_ = 0;
  size_t turn_ = 0;
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 % 251);
  return s;
}

// Reads that straddle the buffer's end, whatever the pieces the source gives.
TEST(BufReader, ReadFullAcrossPieces) {
  const std::string data = pattern(20000);
  for (std::vector<size_t> pieces : std::vector<std::vector<size_t>>{{1}, {7, 4096, 3}, {100000}}) {
    SCOPED_TRACE("first piece " + std::to_string(pieces[0]));
    PieceSource src(data, pieces);
    BufReader br(src);
    std::string got;
    for (size_t n : {1u, 2u, 4093u, 4096u, 10000u, 1808u}) {
      std::string part(n, '\0');
      ASSERT_TRUE(br.ReadFull(part.data(), n));
      got += part;
    }
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    char c;
    auto end = br.ReadFull(&c, 1);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind(), ErrorKind::kEndOfStream);
    EXPECT_EQ(end.error().text(), "EOF");
    EXPECT_LE(src.largest, 10000u);
  }
}

TEST(BufReader, EndInsideAReadIsUnexpected) {
  PieceSource src("abc", {2});
  BufReader br(src);
  char buf[5];
  auto r = br.ReadFull(buf, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unexpected EOF");
  EXPECT_EQ(r.error().kind(), ErrorKind::kEndOfStream);
}

TEST(BufReader, LinesAndWhatFollowsThem) {
  PieceSource src("first\r\nsecond\n\r\nrest-bytes", {3});
  BufReader br(src);
  EXPECT_EQ(br.ReadLine(100), "first");
  EXPECT_EQ(br.ReadLine(100), "second");
  EXPECT_EQ(br.ReadLine(100), "");
  char rest[10];
  ASSERT_TRUE(br.ReadFull(rest, 10));
  EXPECT_EQ(std::string(rest, 10), "rest-bytes");

  PieceSource longSrc(std::string(5000, 'x') + "\n", {4096});
  BufReader longBr(longSrc);
  auto r = longBr.ReadLine(4999);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "line too long");
}

// ---- HTTP answers ------------------------------------------------------------------

// Catches a status taken from the wrong place, a header list that loses
// order or folded lines, case-sensitive lookups, and lenient parsing of a
// line that is not HTTP.
TEST(HttpAnswer, StatusAndHeaders) {
  struct Case {
    std::string name, wire;
    int status;  // 0: an error is expected
    std::string header, value;
  };
  const std::vector<Case> cases = {
      {"upgrade", "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: abc=\r\n\r\n", 101,
       "sec-websocket-accept", "abc="},
      {"no reason phrase", "HTTP/1.0 200\r\nX-A:  padded  \r\n\r\n", 200, "X-A", "padded"},
      {"bare LF lines", "HTTP/1.1 407 Proxy Auth\nProxy-Authenticate: Basic\n\n", 407, "PROXY-AUTHENTICATE",
       "Basic"},
      {"folded header", "HTTP/1.1 200 OK\r\nX-Long: one\r\n  two\r\n\r\n", 200, "x-long", "one two"},
      {"first of two", "HTTP/1.1 200 OK\r\nX-D: 1\r\nx-d: 2\r\n\r\n", 200, "X-D", "1"},
      {"missing header is empty", "HTTP/1.1 204 No Content\r\n\r\n", 204, "X-None", ""},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 0, "", ""},
      {"short status", "HTTP/1.1 20 OK\r\n\r\n", 0, "", ""},
      {"letters in status", "HTTP/1.1 2x0 OK\r\n\r\n", 0, "", ""},
      {"header without colon", "HTTP/1.1 200 OK\r\nBroken header\r\n\r\n", 0, "", ""},
      {"space before colon", "HTTP/1.1 200 OK\r\nX-A : 1\r\n\r\n", 0, "", ""},
      {"cut off", "HTTP/1.1 200 OK\r\nX-A: 1\r\n", 0, "", ""},
      {"endless headers", "HTTP/1.1 200 OK\r\n" + std::string(70000, 'a'), 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PieceSource src(c.wire, {5});
    BufReader br(src);
    auto a = ReadHttpAnswer(br);
    if (c.status == 0) {
      EXPECT_FALSE(a);
      continue;
    }
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->Header(c.header), c.value);
  }
}

// Bodies by their framing, limited to max bytes; faults only shorten them.
TEST(HttpAnswer, BodyPrefix) {
  struct Case {
    std::string name, wire, body;
  };
  const std::string big(5000, 'z');
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 401 U\r\nContent-Length: 5\r\n\r\nhello-and-more", "hello"},
      {"length over max", "HTTP/1.1 401 U\r\nContent-Length: 5000\r\n\r\n" + big, std::string(2000, 'z')},
      {"length beyond the data", "HTTP/1.1 401 U\r\nContent-Length: 99\r\n\r\npartial", "partial"},
      {"bad length", "HTTP/1.1 401 U\r\nContent-Length: 5x\r\n\r\nhello", ""},
      {"chunked", "HTTP/1.1 401 U\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n",
       "abc0123456789"},
      {"chunked over max", "HTTP/1.1 401 U\r\nTransfer-Encoding: Chunked\r\n\r\n1388\r\n" + big + "\r\n0\r\n\r\n",
       std::string(2000, 'z')},
      {"chunked cut off", "HTTP/1.1 401 U\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "ab"},
      {"chunk size not hex", "HTTP/1.1 401 U\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\nzz\r\nno\r\n", "ok"},
      {"to the end", "HTTP/1.1 500 E\r\n\r\nuntil the end", "until the end"},
      {"no body for 204", "HTTP/1.1 204 N\r\n\r\nstray", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PieceSource src(c.wire, {7});
    BufReader br(src);
    auto a = ReadHttpAnswer(br);
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(ReadHttpBodyPrefix(br, *a, 2000), c.body);
  }
}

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
