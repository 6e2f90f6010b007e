// The network layer's connections on Winsock, under wine: connecting,
// reading and writing with deadlines, the end of the stream, Close waking a
// blocked read, and the texts of a refused connection. The peer is a plain
// Winsock listener on 127.0.0.1 in this program.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "net.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;

class Listener {
 public:
  Listener() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    fd_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    int len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (peer_ != INVALID_SOCKET) closesocket(peer_);
    closesocket(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  SOCKET Accept() { return peer_ = accept(fd_, nullptr, nullptr); }
  void ClosePeer() {
    closesocket(peer_);
    peer_ = INVALID_SOCKET;
  }

 private:
  SOCKET fd_ = INVALID_SOCKET;
  SOCKET peer_ = INVALID_SOCKET;
  int port_ = 0;
};

// Catches bytes lost or reordered between the layer and the socket, and a
// peer's close not read as the end of the stream.
TEST(WinConn, BytesBothWaysThenTheEnd) {
  Listener l;
  auto c = Conn::Dial(l.address());
  ASSERT_TRUE(c) << c.error().text();
  SOCKET peer = l.Accept();
  ASSERT_NE(peer, INVALID_SOCKET);

  ASSERT_TRUE((*c)->Write("from the client"));
  char got[64];
  int n = recv(peer, got, sizeof got, 0);
  EXPECT_EQ(std::string(got, n > 0 ? n : 0), "from the client");

  ASSERT_EQ(send(peer, "hey", 3, 0), 3);
  (*c)->SetReadDeadline(Clock::now() + 10s);
  char buf[16];
  auto r = (*c)->Read(buf, sizeof buf);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(std::string(buf, *r), "hey");

  l.ClosePeer();
  r = (*c)->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kEndOfStream) << r.error().text();
}

// Catches a read deadline that does not end the wait, and Close from another
// thread that does not wake a reader blocked without a deadline.
TEST(WinConn, DeadlineAndCloseEndABlockedRead) {
  Listener l;
  auto c = Conn::Dial(l.address());
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_NE(l.Accept(), INVALID_SOCKET);
  char buf[16];
  (*c)->SetReadDeadline(Clock::now() + 150ms);
  auto r = (*c)->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout) << r.error().text();

  (*c)->SetReadDeadline(kNoDeadline);
  auto reading = std::async(std::launch::async, [&] { return (*c)->Read(buf, sizeof buf); });
  ASSERT_EQ(reading.wait_for(200ms), std::future_status::timeout) << "the read did not block";
  (*c)->Close();
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready) << "Close did not wake the read";
  r = reading.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "use of closed network connection");
}

// Catches Winsock's own wording (or a bare number) reaching the page instead
// of the texts the Linux build gives.
TEST(WinConn, RefusedConnectionReadsAsOnLinux) {
  std::string address;
  {
    Listener gone;
    address = gone.address();
  }
  auto r = Conn::Dial(address, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "dial tcp " + address + ": connect: Connection refused");
}

}  // namespace
}  // namespace qv::net
