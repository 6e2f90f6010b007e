// socket_wait: the parts of platform_socket.h that both socket layers share,
// written once — the poll timeout of a deadline, the wait loops of
// Socket::Wait and of a connect, and the numeric address of Socket::Address.
// Each system's socket.cpp supplies only its poll call, its error codes and
// its handle type; it includes
// this header after its own socket headers (getsockname, getpeername and
// getnameinfo have the same form on POSIX and in Winsock 2).
//
// Thread rule: no state of its own; each function runs on its caller's thread
// and reads the closed flag it is given.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "errors.h"
#include "platform_socket.h"

namespace qv::platform {

// The poll timeout in milliseconds until deadline, rounded up so that a
// wake-up never comes just before it; -1 for no deadline (the default value),
// and 0 once it has passed.
inline int pollTimeout(SocketDeadline deadline) {
  if (deadline == SocketDeadline{}) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SocketClock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

// What one poll of a socket and its wake-up saw.
struct Polled {
  bool again = false;  // interrupted before anything happened: poll again
  bool ready = false;  // the socket is ready for a wanted direction, or has failed
  bool woken = false;  // the wake-up is readable: Close was called
};

// Socket::Wait over pollOnce(timeoutMs) -> Result<Polled>, which polls the
// socket and its wake-up once. Returns kClosed once closed is set or the
// wake-up fires, kTimedOut once the deadline has passed, kReady when the
// socket is; an error is pollOnce's own.
template <class PollOnce>
Result<Waited> waitLoop(const std::atomic<bool>& closed, SocketDeadline deadline, PollOnce pollOnce) {
  for (;;) {
    if (closed.load()) return Waited::kClosed;
    const int timeout = pollTimeout(deadline);
    if (timeout == 0) return Waited::kTimedOut;
    Result<Polled> p = pollOnce(timeout);
    if (!p) return Fail(p.error());
    if (p->again) continue;
    if (closed.load() || p->woken) return Waited::kClosed;
    if (p->ready) return Waited::kReady;  // ready, or an error the retry reports
  }
}

// What one wait for a non-blocking connect saw.
struct ConnectPolled {
  int error = 0;       // the wait failed with this system code
  bool ready = false;  // the connect has finished, well or not
};

// Waits for a non-blocking connect until deadline: pollOnce(timeoutMs) ->
// ConnectPolled waits once, finished() -> int tells the connect's outcome (0
// or the system's code) once it is ready. Returns that outcome, the wait's
// own code, or timedOut once the deadline has passed.
template <class PollOnce, class Finished>
int connectWaitLoop(SocketDeadline deadline, int timedOut, PollOnce pollOnce, Finished finished) {
  for (;;) {
    const int timeout = pollTimeout(deadline);
    if (timeout == 0) return timedOut;
    const ConnectPolled p = pollOnce(timeout);
    if (p.error != 0) return p.error;
    if (p.ready) return finished();
  }
}

// Socket::Address for handle: the numeric address and port of the peer (local
// false) or of this end. False when the system cannot tell.
template <class Handle>
bool numericAddress(Handle handle, bool local, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  if ((local ? getsockname(handle, sa, &len) : getpeername(handle, sa, &len)) != 0) return false;
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return false;
  }
  ip = host;
  port = std::atoi(serv);
  return true;
}

}  // namespace qv::platform
