// platform_socket: the operating system's TCP sockets as the network layer
// (net) and the page server need them — name lookup, connecting within a
// limit, non-blocking reads and writes, a wait that Close wakes, and the
// options of the page's listening socket. Every foreign error code (errno,
// WSAGetLastError, getaddrinfo's) becomes an Error here, once; the texts are
// the system's own ("Connection refused"), and the callers add what they were
// doing ("dial tcp 127.0.0.1:80: connect: ").
//
// A Socket is always non-blocking. Its owner reads and writes by trying the
// call and, when it would block, waiting in Wait for readiness, a deadline or
// Close. Close never blocks: it wakes every present and later Wait on that
// Socket (on POSIX an eventfd, on Windows a loopback datagram socket holding
// one unread datagram: both stay readable once written, so no waiter can miss
// the wake-up) and shuts the connection down, so that the peer sees the end.
// The handle itself is released only by the destructor, so a thread still
// inside Wait never sees it reused for another connection.
//
// Implemented by posix/socket.cpp (poll, eventfd) and windows/socket.cpp
// (Winsock 2: WSAPoll, select for the connect), over the wait loops and the
// address query they share (internal/socket_wait.h).
//
// Thread rule: one thread may call TryRecv and one other thread TrySend at
// the same time, each with its own Wait; Close may come from any thread at any
// time and is repeatable. The free functions have no state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"

namespace qv::platform {

using SocketClock = std::chrono::steady_clock;
// The default value means "no deadline".
using SocketDeadline = SocketClock::time_point;

// A socket handle as the page server's HTTP library passes it around: a
// descriptor on POSIX, a SOCKET on Windows, carried in an integer that holds
// either.
using NativeSocket = std::intptr_t;

// What Wait waits for: bits, so that kRead | kWrite waits for either.
enum Want : unsigned { kWantRead = 1, kWantWrite = 2 };

enum class Waited {
  kReady,     // the socket is ready for one of the wanted directions, or has failed
  kTimedOut,  // the deadline passed first
  kClosed,    // Close was called, before or during the wait
};

class Socket {
 public:
  virtual ~Socket() = default;  // releases the handle and the wake-up

  // Reads what has arrived, without waiting. Returns the count (> 0), 0 at the
  // end of the stream, or nullopt when nothing is there yet. Errors:
  // "read: <reason>" (a reset connection, or any read after Close).
  virtual Result<std::optional<size_t>> TryRecv(char* buf, size_t n) = 0;
  // Sends what the socket takes now, without waiting and never raising a
  // signal. Returns the count (> 0) or nullopt when the send buffer is full.
  // Errors: "write: <reason>" (a reset peer, or a write after Close).
  virtual Result<std::optional<size_t>> TrySend(const char* data, size_t n) = 0;
  // Waits until the socket is ready for one of want (kWantRead, kWantWrite or
  // both), until deadline (none when it is the default value) or until Close.
  // Errors: the wait itself failing ("poll: <reason>").
  virtual Result<Waited> Wait(unsigned want, SocketDeadline deadline) = 0;
  // Wakes every waiter and shuts the connection down both ways. Never blocks.
  virtual void Close() = 0;

  // The handle, for the page server's library; the Socket still owns it.
  virtual NativeSocket Native() const = 0;
  // The numeric address and port of the peer (local false) or of this end.
  // False when the system cannot tell.
  virtual bool Address(bool local, std::string& ip, int& port) const = 0;
};

// One address that a name resolved to, in the system's own form.
struct SocketAddress {
  int family = 0;
  int type = 0;
  int protocol = 0;
  std::string bytes;  // the socket address structure
};

// Resolves host (a name or a numeric address; empty for the local host) and
// port for TCP. Blocks for as long as the system's resolver takes. Errors:
// the resolver's text ("Name or service not known").
Result<std::vector<SocketAddress>> ResolveTCP(const std::string& host, const std::string& port);

// Connects to address without blocking past deadline. The socket gets TCP
// keep-alive every keepAlive and no Nagle delay. Errors: the system's text
// ("Connection refused"); the deadline is ErrorKind::kTimeout.
Result<std::unique_ptr<Socket>> ConnectTCP(const SocketAddress& address, SocketDeadline deadline,
                                           std::chrono::seconds keepAlive);

// Takes over an accepted connection from the page server's library, made
// non-blocking. The Socket closes it when destroyed. Errors: the system's text
// when no wake-up could be made; the handle is closed then as well.
Result<std::unique_ptr<Socket>> AdoptSocket(NativeSocket handle);

// The options of the single-instance listener, set before it is bound: it may
// be bound again right after an earlier instance ended, but never by two
// processes at once (SO_REUSEADDR on POSIX, where it allows nothing more;
// SO_EXCLUSIVEADDRUSE alone on Windows, where SO_REUSEADDR would let a second
// process bind the same port).
void SetListenerOptions(NativeSocket listener);

// Raises the backlog of a listening socket to the system's most (SOMAXCONN),
// so that a burst of connections is queued, not refused. Failures are
// ignored: the listener keeps the backlog it had.
void RaiseBacklog(NativeSocket listener);

// The error code of the last failed socket call on this thread (errno, or
// WSAGetLastError on Windows), and setting it back, for code that must keep it
// across other calls; 0 when none is recorded.
int LastSocketErrorCode();
void SetLastSocketErrorCode(int code);

// "<what>: <the system's text for code>", code being a LastSocketErrorCode.
Error SocketError(std::string_view what, int code);

}  // namespace qv::platform
