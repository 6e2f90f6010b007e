// The page server's connection loop on Winsock, under wine: a request served
// over the claimed listener, two requests on one kept-alive connection, and
// stop() ending a connection that waits for its client.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "net.h"
#include "page_server.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Everything the server sends until it closes the connection; ended is the
// kind of error that ended the reading (kEndOfStream when the server closed).
std::string readToEnd(net::Conn& c, ErrorKind* ended = nullptr) {
  c.SetReadDeadline(net::Clock::now() + 20s);
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n) {
      if (ended) *ended = n.error().kind();
      break;
    }
    got.append(buf, *n);
  }
  return got;
}

class WinPageServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = NewPageServer(5s);
    // Longer than any wait below: a connection between requests ends only
    // when it is woken.
    server_->set_keep_alive_timeout(300);
    server_->Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("served", "text/plain");
    });
    port_ = ClaimPagePort(*server_, "127.0.0.1", 0);
    ASSERT_GT(port_, 0);
    // The listener queues connections from here on; serving may start later.
    serving_ = std::thread([this] { server_->listen_after_bind(); });
  }
  void TearDown() override {
    server_->stop();
    if (serving_.joinable()) serving_.join();
  }
  std::unique_ptr<net::Conn> dial() {
    auto c = net::Conn::Dial("127.0.0.1:" + std::to_string(port_));
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread serving_;
};

// Catches requests lost between the library and our socket stream, and bytes
// of the next request on a kept-alive connection dropped.
TEST_F(WinPageServer, RequestsOnOneConnection) {
  auto c = dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  const std::string got = readToEnd(*c);
  const size_t first = got.find("HTTP/1.1 200 OK\r\n");
  ASSERT_EQ(first, 0u) << got;
  EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n", first + 1), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nserved")) << got;
}

// Catches a connection thread that stop() cannot wake while it waits for
// its client: stop() gives up on it after a few seconds, and the connection
// stays open until the keep-alive time of 300 s ends it.
TEST_F(WinPageServer, StopEndsAnIdleConnection) {
  auto c = dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  c->SetReadDeadline(net::Clock::now() + 20s);
  char buf[256];
  ASSERT_TRUE(c->Read(buf, sizeof buf));  // served; the connection is kept open
  server_->stop();
  serving_.join();
  ErrorKind ended = ErrorKind::kOther;
  EXPECT_EQ(readToEnd(*c, &ended).find("HTTP/"), std::string::npos) << "something more was served";
  EXPECT_EQ(ended, ErrorKind::kEndOfStream) << "the waiting connection was not closed";
}

}  // namespace
}  // namespace qv
