// The page server when no thread can be started for a connection. This
// program defines pthread_create itself, so the server linked into it calls
// this recorder, which fails on request and otherwise passes on to the C
// library.
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "raw_http.h"
#include "ui.h"

namespace {

std::atomic<int> threadsToRefuse{0};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*start)(void*), void* arg) {
  using Fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_create"));
  for (int left = threadsToRefuse.load(); left > 0;) {
    if (threadsToRefuse.compare_exchange_weak(left, left - 1)) return EAGAIN;
  }
  return real(thread, attr, start, arg);
}

namespace qv {
namespace {

using namespace std::chrono_literals;

// One request on a connection of its own; what came back until the server
// closed it, or until nothing came for 10 s.
std::string Exchange(int port, const std::string& request) {
  int fd = testutil::DialLoopback(port);
  std::string got;
  if (fd >= 0 && testutil::SendAll(fd, request)) got = testutil::ReadUntilClosed(fd, 10s);
  if (fd >= 0) ::close(fd);
  return got;
}

// Catches a connection dropped, and its socket left open for good, when the
// thread for it cannot be started: it must be served on the accepting thread.
TEST(PageServerThreads, ServesOnTheAcceptingThreadWhenNoThreadStarts) {
  std::unique_ptr<httplib::Server> server = NewPageServer();
  server->Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("served", "text/plain");
  });
  const int port = server->bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server->listen_after_bind(); });
  for (int i = 0; i < 5000 && !server->is_running(); i++) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(server->is_running());

  threadsToRefuse = 1;
  const std::string got =
      Exchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(threadsToRefuse.load(), 0) << "no thread was refused";
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nserved")) << got;

  // Threads start again for the next connection.
  EXPECT_TRUE(Exchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                  .ends_with("\r\n\r\nserved"));

  server->stop();
  serving.join();
}

// Starts a connection without waiting for its handshake; -1 on failure.
int StartConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the handshake of fd completed within limit.
bool Connected(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// Catches the library's listen backlog of 5 left in place: while the accepting
// thread is held (here by a stalled client served on it), every connection
// beyond the backlog has its handshake dropped by the system and waits for
// retries a second and more apart, so a burst of connections stalls the page.
TEST(PageServerThreads, ConnectionsQueueWhileTheAcceptingThreadIsHeld) {
  std::unique_ptr<httplib::Server> server = NewPageServer(60s);
  server->Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("served", "text/plain");
  });
  const int port = server->bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server->listen_after_bind(); });
  for (int i = 0; i < 5000 && !server->is_running(); i++) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(server->is_running());

  // A client that never ends its header, served on the accepting thread.
  threadsToRefuse = 1;
  int stalled = testutil::DialLoopback(port);
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(testutil::SendAll(stalled, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  for (int i = 0; i < 10000 && threadsToRefuse.load() != 0; i++) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(threadsToRefuse.load(), 0) << "the stalled client was not taken up";

  // Nothing is accepted now; the system completes the handshakes and queues
  // them (a dropped one would not complete for a second, then three more).
  std::vector<int> queued;
  for (int i = 0; i < 32; i++) {
    int fd = StartConnect(port);
    ASSERT_GE(fd, 0);
    queued.push_back(fd);
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  int done = 0;
  for (int fd : queued) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    done += Connected(fd, std::max(left, 0ms)) ? 1 : 0;
  }
  EXPECT_EQ(done, 32);

  ::close(stalled);  // frees the accepting thread
  for (int fd : queued) ::close(fd);
  EXPECT_TRUE(Exchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                  .ends_with("\r\n\r\nserved"));
  server->stop();
  serving.join();
}

}  // namespace
}  // namespace qv
