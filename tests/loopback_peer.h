// loopback_peer: a raw TCP peer on a loopback address for the network tests of
// both systems. It owns one listening socket and the one connection accepted on
// it, which it reads and writes through the platform's Socket, so that a test
// asserts on the bytes the peer received and ends the connection when it wants
// (cleanly, or with a reset). Listening is the one step the platform layer does
// not offer the program, so that step is written here for both systems; it is
// the only system code in the tests' network peers.
//
// Thread rule: one test thread drives it; Write may run on a second thread
// while the first only reads. Accept replaces the connection it holds.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform_socket.h"

namespace qv::testutil {

class LoopbackPeer {
 public:
  using milliseconds = std::chrono::milliseconds;

  // Listens on ip:port (port 0: one the system picks) with room for backlog
  // connections that are not accepted yet.
  explicit LoopbackPeer(const char* ip = "127.0.0.1", uint16_t port = 0, int backlog = 4) : ip_(ip) {
#ifdef _WIN32
    static const bool started = [] {
      WSADATA data;
      return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    EXPECT_TRUE(started);
    lfd_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#else
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ip << ":" << port;
    EXPECT_EQ(::listen(lfd_, backlog), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackPeer() {
    conn_.reset();
    closeHandle(lfd_);
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  uint16_t port() const { return port_; }
  // "<ip>:<port>", as the network layer dials it.
  std::string address() const { return ip_ + ":" + std::to_string(port_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Takes the next connection; false when none arrives within timeout.
  bool Accept(milliseconds timeout = std::chrono::seconds(5)) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(lfd_, &set);
    timeval tv{static_cast<long>(timeout.count() / 1000), static_cast<long>(timeout.count() % 1000 * 1000)};
    if (::select(static_cast<int>(lfd_) + 1, &set, nullptr, nullptr, &tv) != 1) return false;
#ifdef _WIN32
    Handle fd = ::accept(lfd_, nullptr, nullptr);
#else
    Handle fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
#endif
    if (fd == kNoHandle) return false;
    auto s = platform::AdoptSocket(static_cast<platform::NativeSocket>(fd));
    EXPECT_TRUE(s) << s.error().text();
    if (!s) return false;
    conn_ = std::move(*s);
    return true;
  }

  // A client connection to this listener, made by the platform layer, that
  // the test holds (to fill the backlog, say). Null when it fails.
  std::unique_ptr<platform::Socket> Connect() const {
    auto addrs = platform::ResolveTCP(ip_, std::to_string(port_));
    EXPECT_TRUE(addrs && !addrs->empty()) << (addrs ? "no address" : addrs.error().text());
    if (!addrs || addrs->empty()) return nullptr;
    auto s = platform::ConnectTCP(addrs->front(), platform::SocketClock::now() + std::chrono::seconds(5),
                                  std::chrono::seconds(30));
    EXPECT_TRUE(s) << s.error().text();
    return s ? std::move(*s) : nullptr;
  }

  // Everything up to and with the blank line that ends a request head.
  std::string ReadHead(milliseconds timeout = std::chrono::seconds(5)) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      std::string b = ReadExactly(1, timeout);
      if (b.empty()) break;
      head += b;
    }
    return head;
  }

  // n bytes, or fewer when the connection ends or timeout passes first.
  std::string ReadExactly(size_t n, milliseconds timeout = std::chrono::seconds(5)) {
    std::string out;
    const auto deadline = platform::SocketClock::now() + timeout;
    char buf[65536];
    while (out.size() < n) {
      auto r = conn_->TryRecv(buf, std::min(sizeof buf, n - out.size()));
      if (!r || (*r && **r == 0)) break;
      if (*r) {
        out.append(buf, **r);
        continue;
      }
      auto w = conn_->Wait(platform::kWantRead, deadline);
      if (!w || *w != platform::Waited::kReady) break;
    }
    return out;
  }

  // True when the client closed its side: no byte, and the end of stream,
  // arrive within timeout.
  bool SeesEnd(milliseconds timeout = std::chrono::seconds(5)) {
    auto w = conn_->Wait(platform::kWantRead, platform::SocketClock::now() + timeout);
    if (!w || *w != platform::Waited::kReady) return false;
    char c;
    auto r = conn_->TryRecv(&c, 1);
    return r && *r && **r == 0;
  }

  // True when nothing at all arrives within wait (neither bytes nor the end).
  bool Quiet(milliseconds wait) {
    auto w = conn_->Wait(platform::kWantRead, platform::SocketClock::now() + wait);
    return w && *w == platform::Waited::kTimedOut;
  }

  // Writes all of bytes, waiting while the client does not read; stops when
  // the connection fails or is closed.
  void Write(std::string_view bytes) {
    while (!bytes.empty()) {
      auto r = conn_->TrySend(bytes.data(), bytes.size());
      if (!r) return;
      if (*r) {
        bytes.remove_prefix(**r);
        continue;
      }
      auto w = conn_->Wait(platform::kWantWrite, platform::SocketDeadline{});
      if (!w || *w == platform::Waited::kClosed) return;
    }
  }

  // Ends the connection: the client sees the end of the stream.
  void CloseConn() { conn_->Close(); }

  // Ends the connection with a reset (no lingering close), so that the
  // client's next writes fail.
  void ResetConn() {
    linger lg{};
    lg.l_onoff = 1;
    lg.l_linger = 0;
    ::setsockopt(static_cast<Handle>(conn_->Native()), SOL_SOCKET, SO_LINGER,
                 reinterpret_cast<const char*>(&lg), sizeof lg);
    conn_.reset();
  }

 private:
#ifdef _WIN32
  using Handle = SOCKET;
  static constexpr Handle kNoHandle = INVALID_SOCKET;
  static void closeHandle(Handle h) { ::closesocket(h); }
#else
  using Handle = int;
  static constexpr Handle kNoHandle = -1;
  static void closeHandle(Handle h) { ::close(h); }
#endif

  std::string ip_;
  Handle lfd_ = kNoHandle;
  std::unique_ptr<platform::Socket> conn_;
  uint16_t port_ = 0;
};

}  // namespace qv::testutil
