// Tests of the network layer's connections on loopback, on both systems:
// dial errors and the dial limit, bytes both ways and the end of the stream,
// deadlines, Close from another thread, a reset peer, and a TLS handshake that
// never gets an answer. The peer is the raw loopback peer (loopback_peer.h).
// Parsing from memory is net_parse_test; TLS trust from OpenSSL's files is
// linux/net_tls_linux_test.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "loopback_peer.h"
#include "net.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using testutil::LoopbackPeer;

// A connection from the layer to the peer, which has accepted it.
std::unique_ptr<Conn> connectTo(LoopbackPeer& peer) {
  auto c = Conn::Dial(peer.address());
  EXPECT_TRUE(c) << c.error().text();
  EXPECT_TRUE(peer.Accept());
  return c ? std::move(*c) : nullptr;
}

TEST(Conn, DialErrors) {
  std::string gone;
  {
    LoopbackPeer closed;
    gone = closed.address();
  }
  struct Case {
    std::string address, want;
    bool whole;  // want is the whole text, not a part of it
  };
  const std::vector<Case> cases = {
      // the system's own wording (or a bare number) instead of the texts
      // that both builds give
      {gone, "dial tcp " + gone + ": connect: Connection refused", true},
      // a lookup failure reported as something else
      {"no-such-host.invalid:80", "lookup no-such-host.invalid", false},
      // an address without a port dialled on some default
      {"127.0.0.1", "missing port in address", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = Conn::Dial(c.address, 5s);
    ASSERT_FALSE(r);
    if (c.whole) {
      EXPECT_EQ(r.error().text(), c.want);
    } else {
      EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
    }
  }
}

// A listener whose backlog is full drops further connection attempts, so the
// connect hangs until the limit ends it.
TEST(Conn, DialLimit) {
  LoopbackPeer l("127.0.0.1", 0, 0);
  auto filler = l.Connect();
  ASSERT_TRUE(filler);
  auto started = Clock::now();
  auto r = Conn::Dial(l.address(), 300ms);
  filler.reset();
  ASSERT_FALSE(r) << "connected although the backlog was full";
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout) << r.error().text();
  EXPECT_EQ(r.error().text(), "dial tcp " + l.address() + ": i/o timeout");
  EXPECT_LT(Clock::now() - started, 5s);
}

// Bytes lost or reordered between the layer and the socket in either
// direction; a passed deadline that is not a timeout or that spoils the
// connection for the next deadline; the peer's close not read as the end of
// the stream.
TEST(Conn, ReadDeadlineAndEnd) {
  LoopbackPeer l;
  auto conn = connectTo(l);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Write("from the client"));
  EXPECT_EQ(l.ReadExactly(15), "from the client");

  char buf[16];
  conn->SetReadDeadline(Clock::now() + 150ms);
  auto r = conn->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout);

  l.Write("hey");
  conn->SetReadDeadline(Clock::now() + 5s);
  r = conn->Read(buf, sizeof buf);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(std::string(buf, *r), "hey");

  l.CloseConn();
  r = conn->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kEndOfStream) << r.error().text();
}

// A peer that reads nothing fills the socket buffers: the write deadline ends
// the write, and so does Close from another thread.
TEST(Conn, BlockedWriteEndsByDeadlineOrClose) {
  const std::string lots(64 << 20, 'w');
  {
    LoopbackPeer l;
    auto conn = connectTo(l);
    ASSERT_TRUE(conn);
    conn->SetWriteDeadline(Clock::now() + 300ms);
    auto w = conn->Write(lots);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), ErrorKind::kTimeout);
  }
  {
    LoopbackPeer l;
    auto conn = connectTo(l);
    ASSERT_TRUE(conn);
    auto writing = std::async(std::launch::async, [&] { return conn->Write(lots); });
    ASSERT_EQ(writing.wait_for(200ms), std::future_status::timeout);
    conn->Close();
    ASSERT_EQ(writing.wait_for(1s), std::future_status::ready);
    auto w = writing.get();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "use of closed network connection");
  }
}

// Close from another thread that does not wake a reader blocked without a
// deadline.
TEST(Conn, CloseWakesABlockedRead) {
  LoopbackPeer l;
  auto conn = connectTo(l);
  ASSERT_TRUE(conn);
  char buf[16];
  conn->SetReadDeadline(kNoDeadline);
  auto reading = std::async(std::launch::async, [&] { return conn->Read(buf, sizeof buf); });
  ASSERT_EQ(reading.wait_for(200ms), std::future_status::timeout) << "the read did not block";
  conn->Close();
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready) << "Close did not wake the read";
  auto r = reading.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "use of closed network connection");
}

// Close shuts the socket down at once (the peer sees the end although the
// Conn object lives on) and every later call fails.
TEST(Conn, CloseEndsTheConnectionForThePeer) {
  LoopbackPeer l;
  auto conn = connectTo(l);
  ASSERT_TRUE(conn);
  conn->Close();
  EXPECT_TRUE(l.SeesEnd(2s));
  char c;
  EXPECT_FALSE(conn->Write("x"));
  EXPECT_FALSE(conn->Read(&c, 1));
  conn->Close();
}

// Writing into a connection the peer has reset must give an error, not
// SIGPIPE (which would end this test program). Over TLS:
// ConnTLS.WriteToGoneServerIsAnError.
TEST(Conn, WriteToResetPeerIsAnError) {
  LoopbackPeer l;
  auto conn = connectTo(l);
  ASSERT_TRUE(conn);
  l.ResetConn();
  Result<> w;
  for (int i = 0; i < 100 && w; ++i) w = conn->Write("data");
  EXPECT_FALSE(w);
}

// A server that never answers the handshake: the deadline ends it.
TEST(ConnTLS, HandshakeDeadline) {
  LoopbackPeer l;
  auto conn = connectTo(l);
  ASSERT_TRUE(conn);
  auto r = conn->StartTLS("localhost", Clock::now() + 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout) << r.error().text();
}

}  // namespace
}  // namespace qv::net
