// page_server: see page_server.h. A thread per connection, a bound on the
// connections open at once, and deadlines for reading each request's header
// and its body.
//
// The library's own connection loop limits each single read, so a client that
// sends a header byte now and then would hold its connection for ever; here
// the request line and header lines share one deadline instead, and the body
// one of the same length from the header's end (a post that declares 100
// bytes and sends two held its thread for ever). Each request may take a
// bounded number of bytes from its connection (page_request.h); the answer
// has no time limit of its own.

#include "page_server.h"

#include <httplib.h>

#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "mutex.h"
#include "page_request.h"
#include "platform_socket.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kShutdownWait{5};

// The longest the accept loop waits at a time where the library gives it an
// idle interval (on Windows 10 ms, which woke the idle program 100 times a
// second): nothing is done on idle, and a connection or stop()'s close of the
// listener ends the wait at once.
constexpr time_t kAcceptWaitSeconds = 24 * 60 * 60;

// One connection's byte stream, shared by the requests of a keep-alive
// connection so that bytes read ahead belong to the next request.
class ConnStream final : public httplib::Stream {
 public:
  // Each request's header must arrive within limit, and its body within limit
  // of the header's end.
  ConnStream(platform::Socket& sock, std::chrono::milliseconds limit) : sock_(sock), limit_(limit) {}

  // Starts reading a new request.
  void StartRequest() {
    deadline_ = Clock::now() + limit_;
    inHeader_ = true;
    methodPending_ = true;
    lineLen_ = 0;
    sawLine_ = false;
    timedOut_ = false;
  }
  bool TimedOut() const { return timedOut_; }
  bool Buffered() const { return !method_.empty() || pos_ < len_; }

  bool is_readable() const override { return Buffered() || wait(platform::kWantRead); }
  bool is_writable() const override { return wait(platform::kWantWrite); }

  ssize_t read(char* ptr, size_t size) override {
    if (!Buffered()) {
      pos_ = len_ = 0;
      ssize_t n = fill();
      if (n <= 0) return n;
    }
    if (methodPending_) {
      methodPending_ = false;
      plainMethod();
    }
    // A replaced method comes first, then the buffer.
    const char* from = method_.empty() ? buf_ + pos_ : method_.data();
    size_t n = std::min(size, method_.empty() ? len_ - pos_ : method_.size());
    if (inHeader_) {
      for (size_t i = 0; i < n && inHeader_; i++) track(from[i]);
    }
    std::memcpy(ptr, from, n);
    if (method_.empty()) {
      pos_ += n;
    } else {
      method_.remove_prefix(n);
    }
    return static_cast<ssize_t>(n);
  }

  // Sends part of the bytes, as the library expects (it writes the rest with
  // further calls); -1 on failure.
  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      if (!wait(platform::kWantWrite)) return -1;
      auto n = sock_.TrySend(ptr, size);
      if (!n) return -1;
      if (*n) return static_cast<ssize_t>(**n);
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sock_.Address(false, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sock_.Address(true, ip, port);
  }
  socket_t socket() const override { return static_cast<socket_t>(sock_.Native()); }

 private:
  // Appends what the socket has to the buffer; the count, 0 at the end, -1
  // on failure or when the header deadline has passed.
  ssize_t fill() {
    for (;;) {
      if (!wait(platform::kWantRead)) return -1;
      auto n = sock_.TryRecv(buf_ + len_, sizeof buf_ - len_);
      if (!n) return -1;
      if (!*n) continue;  // woken without data after all
      len_ += **n;
      return static_cast<ssize_t>(**n);
    }
  }

  // The request parser knows only the common methods and refuses any other
  // with 400, before the page could add its own headers. So a request line
  // whose method is another well-formed token (a WebDAV verb, "post" in lower
  // case) is handed on as OPTIONS, another method that the page does not
  // serve, and is answered as such (405 for the page, 404 elsewhere).
  void plainMethod() {
    static constexpr std::string_view kKnown[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                  "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
    constexpr size_t kLongest = 32;
    // Gather the method and its blank (they may come in pieces).
    if (pos_ > 0) {
      std::memmove(buf_, buf_ + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
    }
    size_t blank;
    for (;;) {
      std::string_view have(buf_, len_);
      blank = have.find(' ');
      if (blank != std::string_view::npos || len_ > kLongest) break;
      if (fill() <= 0) return;
    }
    if (blank == std::string_view::npos || blank == 0) return;
    std::string_view method(buf_, blank);
    for (auto k : kKnown) {
      if (method == k) return;
    }
    for (char c : method) {
      bool tchar = std::isalnum(static_cast<unsigned char>(c)) ||
                   std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
      if (!tchar) return;
    }
    // The method's bytes are skipped and "OPTIONS" is read in their place (a
    // method may be shorter, so it is not written into buf_).
    method_ = "OPTIONS";
    pos_ = blank;
  }

  // The header ends with the first empty line after a non-empty one; the
  // body's time starts there.
  void track(char c) {
    if (c == '\n') {
      if (lineLen_ == 0 && sawLine_) {
        inHeader_ = false;
        deadline_ = Clock::now() + limit_;
      }
      if (lineLen_ > 0) sawLine_ = true;
      lineLen_ = 0;
    } else if (c != '\r') {
      lineLen_++;
    }
  }

  // Waits for the socket; to read, only until the deadline of the header or
  // the body. False when the wait failed, the deadline passed or the
  // connection was closed to end serving.
  bool wait(unsigned want) const {
    const bool limited = want == platform::kWantRead;
    for (;;) {
      if (limited && Clock::now() >= deadline_) {
        timedOut_ = true;
        return false;
      }
      auto w = sock_.Wait(want, limited ? deadline_ : platform::SocketDeadline{});
      if (!w || *w == platform::Waited::kClosed) return false;
      if (*w == platform::Waited::kReady) return true;
    }
  }

  platform::Socket& sock_;
  const std::chrono::milliseconds limit_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
  std::string_view method_;  // the rest of a replaced method, read before buf_
  Clock::time_point deadline_{};
  bool inHeader_ = true;
  size_t lineLen_ = 0;
  bool sawLine_ = false;
  bool methodPending_ = true;
  mutable bool timedOut_ = false;
};

class PageServer;

// Set while the accepting thread hands on a connection that is refused.
thread_local bool refusingConnection = false;

// Runs every connection on a thread of its own, so that slow requests do not
// hold back the others, up to a bound: a connection beyond it is closed at
// once, unserved, so that no number of clients can take the program's
// threads and memory. Threads that have ended are joined when the next
// connection arrives, and all of them at shutdown.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  ThreadPerConnection(PageServer& server, size_t maxConnections)
      : server_(server), maxConnections_(maxConnections) {}
  ~ThreadPerConnection() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::vector<std::jthread> ended;
    // The thread gets a reference, so that fn is still here to be called when
    // no thread can be started.
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    bool full = false;
    try {
      MutexLock l(mu_);
      ended.swap(ended_);
      full = running_.size() >= maxConnections_;
      if (!full) {
        const uint64_t id = next_++;
        running_.emplace(id, std::jthread([this, id, task] {
                           (*task)();
                           MutexLock done(mu_);
                           auto node = running_.extract(id);
                           if (!node.empty()) ended_.push_back(std::move(node.mapped()));
                           cv_.NotifyAll();
                         }));
      }
    } catch (const std::system_error&) {
      // No thread to be had: serve this connection on the accepting thread
      // rather than drop it (its socket is closed only by the task).
      (*task)();
    }
    if (full) {
      // The task closes the socket unserved (PageServer sees the flag).
      refusingConnection = true;
      (*task)();
      refusingConnection = false;
    }
  }

  void shutdown() override;

 private:
  PageServer& server_;
  const size_t maxConnections_;
  Mutex mu_;
  CondVar cv_;
  uint64_t next_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::jthread> running_ GUARDED_BY(mu_);
  std::vector<std::jthread> ended_ GUARDED_BY(mu_);
};

class PageServer final : public httplib::Server {
 public:
  PageServer(std::chrono::milliseconds requestLimit, size_t maxConnections) : requestLimit_(requestLimit) {
    new_task_queue = [this, maxConnections] { return new ThreadPerConnection(*this, maxConnections); };
    // Without an interval (POSIX) the library blocks in accept, and keeps
    // doing so.
    if (idle_interval_sec_ > 0 || idle_interval_usec_ > 0) set_idle_interval(kAcceptWaitSeconds, 0);
  }

  // Wakes every connection that waits for its client, so that the threads end.
  void CloseConnections() EXCLUDES(mu_) {
    MutexLock l(mu_);
    stopping_ = true;
    for (platform::Socket* sock : open_) sock->Close();
  }

 private:
  bool process_and_close_socket(socket_t handle) override {
    auto adopted = platform::AdoptSocket(static_cast<platform::NativeSocket>(handle));
    if (!adopted) return false;  // the handle is closed
    if (refusingConnection) return false;  // the Socket closes the handle
    platform::Socket& sock = **adopted;
    bool ok = true;
    if (Register(&sock)) {
      ConnStream strm(sock, requestLimit_);
      BoundedStream bounded(strm, kRequestBudget);
      for (bool first = true;; first = false) {
        if (!first && !strm.Buffered()) {
          // Between requests of a keep-alive connection.
          auto w = sock.Wait(platform::kWantRead,
                             Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_));
          if (!w || *w != platform::Waited::kReady) break;
        }
        strm.StartRequest();
        bounded.StartRequest();
        bool closed = false;
        ok = process_request(bounded, false, closed, nullptr);
        if (TakeCloseAfterAnswer() || bounded.Exhausted()) break;
        if (!ok || closed || strm.TimedOut() || Stopping()) break;
      }
      Unregister(&sock);
    }
    sock.Close();  // the handle goes with the Socket
    return ok;
  }

  bool Register(platform::Socket* sock) EXCLUDES(mu_) {
    MutexLock l(mu_);
    if (stopping_) return false;
    open_.insert(sock);
    return true;
  }
  void Unregister(platform::Socket* sock) EXCLUDES(mu_) {
    MutexLock l(mu_);
    open_.erase(sock);
  }
  bool Stopping() EXCLUDES(mu_) {
    MutexLock l(mu_);
    return stopping_;
  }

  const std::chrono::milliseconds requestLimit_;
  Mutex mu_;
  std::set<platform::Socket*> open_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
};

void ThreadPerConnection::shutdown() {
  // The caller reads the socket error for why accepting failed; keep it.
  const int acceptErr = platform::LastSocketErrorCode();
  server_.CloseConnections();
  {
    std::vector<std::jthread> ended;  // joined when this block ends
    MutexLock l(mu_);
    // Connections waiting for their client end at once; one still inside a
    // handler (a pairing call, an open folder dialog) may take minutes, and
    // serving has stopped for good, so it is left to end with the process.
    cv_.WaitFor(mu_, std::stop_token{}, kShutdownWait, [this] {
      mu_.AssertHeld();
      return running_.empty();
    });
    for (auto& [id, t] : running_) t.detach();
    running_.clear();
    ended.swap(ended_);
  }
  platform::SetLastSocketErrorCode(acceptErr);
}

}  // namespace

std::unique_ptr<httplib::Server> NewPageServer(std::chrono::milliseconds headerLimit, size_t maxConnections) {
  return std::make_unique<PageServer>(headerLimit, maxConnections);
}

int ClaimPagePort(httplib::Server& server, const std::string& host, int port) {
  // The library tries each address of host with a socket of its own and
  // keeps the first that binds: the last one seen here.
  auto listener = std::make_shared<platform::NativeSocket>(-1);
  server.set_socket_options([listener](socket_t sock) {
    platform::SetListenerOptions(static_cast<platform::NativeSocket>(sock));
    *listener = static_cast<platform::NativeSocket>(sock);
  });
  int bound = port;
  if (port == 0) {
    bound = server.bind_to_any_port(host);
  } else if (!server.bind_to_port(host, port)) {
    bound = -1;
  }
  if (bound <= 0) return -1;
  // The library listens with a backlog of 5.
  platform::RaiseBacklog(*listener);
  return bound;
}

}  // namespace qv
