// The page server's connection loop on Winsock, under wine: a request served
// over the claimed listener, two requests on one kept-alive connection,
// stop() ending a connection that waits for its client, and an idle server
// that stays asleep.
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "net.h"
#include "import_slot.h"
#include "page_server.h"

namespace {

// The serving thread's calls of select, counted on their way to Winsock.
std::atomic<DWORD> servingThread{0};
std::atomic<int> servingSelects{0};

int WSAAPI countingSelect(int n, fd_set* r, fd_set* w, fd_set* e, const timeval* t) {
  using Select = int(WSAAPI*)(int, fd_set*, fd_set*, fd_set*, const timeval*);
  static const auto real = reinterpret_cast<Select>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ws2_32.dll"), "select")));
  if (GetCurrentThreadId() == servingThread.load()) servingSelects++;
  return real(n, r, w, e, t);
}

}  // namespace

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
    ASSERT_TRUE(select_.found()) << "the program imports no select from ws2_32";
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
    serving_ = std::thread([this] {
      servingThread = GetCurrentThreadId();
      server_->listen_after_bind();
    });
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

  // Every select of the server passes countingSelect on its way to Winsock.
  testutil::ImportSlot select_{"ws2_32.dll", "select", reinterpret_cast<void*>(&countingSelect)};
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

// Catches a body read without a time limit on Winsock: a request that
// declares 100 bytes and sends two held its connection and thread for ever;
// the header's limit (5 s here) also bounds the body.
TEST_F(WinPageServer, StalledBodyIsCutOff) {
  auto c = dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nab"));
  ErrorKind ended = ErrorKind::kOther;
  const std::string got = readToEnd(*c, &ended);
  EXPECT_EQ(ended, ErrorKind::kEndOfStream) << "the stalled body held its connection";
  EXPECT_EQ(got.find("served"), std::string::npos) << got;
}

// Catches an accept loop that wakes while nothing happens: the library's
// loop on Windows waited in select 10 ms at a time, 100 wake-ups a second
// that kept the idle program busy. Asleep, it is in one select call for the
// whole window (at most one more, begun as the connection before it ended).
TEST_F(WinPageServer, IdleServerDoesNotWake) {
  auto c = dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  ASSERT_NE(readToEnd(*c).find("served"), std::string::npos);  // serving has begun
  const int before = servingSelects.load();
  std::this_thread::sleep_for(2s);  // the window counted, not a wait for an event
  const int woken = servingSelects.load() - before;
  EXPECT_LE(woken, 1) << "the idle accept loop woke " << woken << " times in 2 s";
  EXPECT_GT(before, 0) << "the serving thread's select calls were not counted";
  // However long its wait, stop() ends it (a hang here is the test's time-out).
  server_->stop();
  serving_.join();
}

}  // namespace
}  // namespace qv
