// The page server when no thread can be started for a connection. This
// program defines pthread_create itself, so the server linked into it calls
// this recorder, which fails on request and otherwise passes on to the C
// library.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "page_server.h"
#include "raw_http.h"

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

}  // namespace
}  // namespace qv
