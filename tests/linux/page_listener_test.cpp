// The page's single-instance listener as ClaimPagePort sets it up: one
// holder at a time, and a backlog that queues a burst of connections while
// nothing accepts them.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "page_server.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Catches a second claim of a held port succeeding: SO_REUSEPORT, the
// library's default, would let two instances listen at once.
TEST(PageListener, OneHolderAtATime) {
  auto first = NewPageServer();
  const int port = ClaimPagePort(*first, "127.0.0.1", 0);
  ASSERT_GT(port, 0);
  auto second = NewPageServer();
  EXPECT_EQ(ClaimPagePort(*second, "127.0.0.1", port), -1) << "two holders of one port";
}

// Catches the library's backlog of 5: while no connection is accepted (the
// program busy starting, or a burst of browser tabs), a full queue drops
// further connection attempts, which then wait a second or more for the
// retry. With the raised backlog all of them complete.
TEST(PageListener, BacklogQueuesABurst) {
  auto server = NewPageServer();
  const int port = ClaimPagePort(*server, "127.0.0.1", 0);
  ASSERT_GT(port, 0);
  constexpr int kBurst = 40;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<pollfd> pending;
  std::vector<int> fds;
  for (int i = 0; i < kBurst; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ASSERT_EQ(errno, EINPROGRESS);
      pending.push_back({fd, POLLOUT, 0});
    }
  }
  // A dropped attempt is retried after 1 s, then 3 s and 7 s, and is dropped
  // again each time while nothing accepts: 10 s leaves room for a slow
  // machine, not for a retry to succeed.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!pending.empty() && std::chrono::steady_clock::now() < until) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (::poll(pending.data(), pending.size(), static_cast<int>(left.count())) <= 0) continue;
    std::erase_if(pending, [](const pollfd& p) { return p.revents != 0; });
  }
  int connected = 0;
  for (int fd : fds) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) connected++;
    ::close(fd);
  }
  EXPECT_EQ(connected, kBurst) << "connections were dropped, not queued";
}

}  // namespace
}  // namespace qv
