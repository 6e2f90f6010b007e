// platform_socket.h on POSIX: non-blocking descriptors, poll, and an eventfd
// per socket as the wake-up of Close.
#include "platform_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/socket_wait.h"

namespace qv::platform {
namespace {

// The system's text for err, without a prefix.
std::string reason(int err) { return std::strerror(err); }

// Owns both descriptors from construction until the destructor closes them. Close leaves them
// open, so a thread still inside poll or recv cannot end up on a descriptor number that the system
// has reused.
class PosixSocket final : public Socket {
 public:
  PosixSocket(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}
  ~PosixSocket() override {
    ::close(fd_);
    ::close(wakeFd_);
  }

  // A count of 0 for a non-empty buffer is the peer's orderly end of stream; nullopt means nothing
  // has arrived yet and the caller should Wait for kWantRead.
  Result<std::optional<size_t>> TryRecv(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return Fail(ErrnoError("read", errno));
    }
  }

  Result<std::optional<size_t>> TrySend(const char* data, size_t n) override {
    for (;;) {
      // MSG_NOSIGNAL: a reset peer is an error, never SIGPIPE.
      ssize_t r = ::send(fd_, data, n, MSG_NOSIGNAL);
      if (r > 0) return static_cast<size_t>(r);
      // Taking nothing is reported like a full send buffer, so an empty write (n of 0) also gives
      // nullopt rather than a count of 0.
      if (r == 0) return std::nullopt;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return Fail(ErrnoError("write", errno));
    }
  }

  // Polls the socket together with the eventfd, so that Close on another thread ends a wait that
  // has no traffic. The deadline and the closed flag are left to waitLoop, which hands each poll
  // its timeout.
  Result<Waited> Wait(unsigned want, SocketDeadline deadline) override {
    short events = 0;
    if (want & kWantRead) events |= POLLIN;
    if (want & kWantWrite) events |= POLLOUT;
    return waitLoop(closed_, deadline, [&](int timeout) -> Result<Polled> {
      pollfd p[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
      int r = ::poll(p, 2, timeout);
      if (r < 0) {
        if (errno == EINTR) return Polled{.again = true};
        return Fail(ErrnoError("poll", errno));
      }
      // poll reports POLLERR and POLLHUP even when not asked for. They count as ready here, so the
      // caller's next recv or send meets the actual error or end of stream.
      return Polled{.ready = r > 0 && p[0].revents != 0, .woken = (p[1].revents & POLLIN) != 0};
    });
  }

  void Close() override {
    // The flag is set before the eventfd is written, so a waiter woken by the write finds closed_
    // already true. The exchange turns a second Close into a no-op.
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    // Level-triggered: once written, the eventfd stays readable for every poll.
    [[maybe_unused]] ssize_t w = ::write(wakeFd_, &one, sizeof one);
    ::shutdown(fd_, SHUT_RDWR);
  }

  NativeSocket Native() const override { return fd_; }

  bool Address(bool local, std::string& ip, int& port) const override {
    return numericAddress(fd_, local, ip, port);
  }

 private:
  const int fd_;
  const int wakeFd_;
  std::atomic<bool> closed_{false};
};

// Waits for a non-blocking connect on fd. Returns 0 or the errno value;
// ETIMEDOUT when the deadline passes.
int awaitConnect(int fd, SocketDeadline deadline) {
  auto pollOnce = [fd](int timeout) {
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, timeout);
    // An interrupted poll gives error 0 with ready false, which is neither a failure nor a
    // finished connect.
    if (r < 0) return ConnectPolled{.error = errno == EINTR ? 0 : errno};
    return ConnectPolled{.ready = r > 0};
  };
  // A socket turns writable whether the connect succeeded or failed; SO_ERROR tells which, with 0
  // for success.
  return connectWaitLoop(deadline, ETIMEDOUT, pollOnce, [fd] {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  });
}

void setConnectionOptions(int fd, std::chrono::seconds keepAlive) {
  int on = 1;
  // One period serves twice: with 30 s, the first probe goes out after 30 s of silence and
  // unanswered ones repeat every 30 s.
  int period = static_cast<int>(keepAlive.count());
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

Result<std::vector<SocketAddress>> ResolveTCP(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // A null host without AI_PASSIVE resolves to the loopback address. Failures are EAI codes rather
  // than errno values, hence gai_strerror.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Fail(gai_strerror(rc));
  std::vector<SocketAddress> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // The address bytes are copied because freeaddrinfo releases the list they sit in.
    out.push_back({ai->ai_family, ai->ai_socktype, ai->ai_protocol,
                   std::string(reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen)});
  }
  freeaddrinfo(res);
  return out;
}

Result<std::unique_ptr<Socket>> ConnectTCP(const SocketAddress& address, SocketDeadline deadline,
                                           std::chrono::seconds keepAlive) {
  int fd = ::socket(address.family, address.type | SOCK_NONBLOCK | SOCK_CLOEXEC, address.protocol);
  if (fd < 0) return Fail(reason(errno));
  int err = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(address.bytes.data()),
                static_cast<socklen_t>(address.bytes.size())) != 0) {
    // EINPROGRESS is the normal start of a non-blocking connect; other errors are final at once.
    err = errno == EINPROGRESS ? awaitConnect(fd, deadline) : errno;
  }
  if (err != 0) {
    ::close(fd);
    // The system can give up with ETIMEDOUT by itself before the deadline; the clock check keeps
    // that a kOther error.
    const bool late = err == ETIMEDOUT && SocketClock::now() >= deadline;
    return Fail(reason(err), late ? ErrorKind::kTimeout : ErrorKind::kOther);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return Fail(ErrnoError("eventfd", e));
  }
  setConnectionOptions(fd, keepAlive);
  return std::unique_ptr<Socket>(new PosixSocket(fd, wake));
}

// Takes ownership of handle at once: it is closed even when the eventfd cannot be made, so the
// caller must not close it again.
Result<std::unique_ptr<Socket>> AdoptSocket(NativeSocket handle) {
  const int fd = static_cast<int>(handle);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return Fail(ErrnoError("eventfd", e));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return std::unique_ptr<Socket>(new PosixSocket(fd, wake));
}

// Has to run before bind, which is where SO_REUSEADDR is consulted.
void SetListenerOptions(NativeSocket listener) {
  // SO_REUSEADDR alone: SO_REUSEPORT (the server library's default) would let
  // two processes listen on the port at once.
  int yes = 1;
  setsockopt(static_cast<int>(listener), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void RaiseBacklog(NativeSocket listener) {
  // listen on a listening socket sets its backlog anew.
  ::listen(static_cast<int>(listener), SOMAXCONN);
}

// errno belongs to the calling thread and later calls may overwrite it, so read it right after the
// failure.
int LastSocketErrorCode() { return errno; }
void SetLastSocketErrorCode(int code) { errno = code; }
Error SocketError(std::string_view what, int code) { return ErrnoError(what, code); }

}  // namespace qv::platform
