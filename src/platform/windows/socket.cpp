// platform_socket.h on Windows: Winsock 2 sockets in non-blocking mode,
// WSAPoll for readiness, and per socket a loopback datagram socket addressed
// to itself as the wake-up of Close.
//
// Why a datagram socket and not an event object: WSAPoll waits on sockets
// only, and a datagram that is never read keeps the wake-up socket readable
// for every later poll, as an eventfd does on POSIX, so the reader and the
// writer waiting at the same time both wake. WSAEventSelect would tie the
// socket to one event whose network events are reset by whichever thread
// enumerates them first, and it records FD_WRITE only after a send has
// failed, which does not fit two threads waiting on their own.
//
// A connect is awaited with select: WSAPoll on older Windows releases does
// not report a connect that failed.
#include "win.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it builds on.
#include <mstcpip.h>

#include <algorithm>
#include <atomic>
#include <climits>

#include "platform_socket.h"
#include "internal/socket_wait.h"

namespace qv::platform {
namespace {

// Winsock is started once for the process and never cleaned up.
bool started() {
  static const bool ok = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

// The texts of the common codes as the POSIX build words them, so that the
// page reads the same on both systems; the system's message for the rest.
std::string reason(int code) {
  switch (code) {
    case WSAECONNREFUSED: return "Connection refused";
    case WSAECONNRESET: return "Connection reset by peer";
    case WSAECONNABORTED: return "Software caused connection abort";
    case WSAETIMEDOUT: return "Connection timed out";
    case WSAENETUNREACH: return "Network is unreachable";
    case WSAEHOSTUNREACH: return "No route to host";
    case WSAENETDOWN: return "Network is down";
    case WSAEADDRNOTAVAIL: return "Cannot assign requested address";
    case WSAENOTCONN: return "Transport endpoint is not connected";
    case WSAESHUTDOWN: return "Broken pipe";
    case WSAHOST_NOT_FOUND: return "Name or service not known";
    case WSATRY_AGAIN: return "Temporary failure in name resolution";
    default: break;
  }
  return win::systemMessage(static_cast<unsigned long>(code));
}

Error lastError(std::string_view what) { return Error(std::string(what) + ": " + reason(WSAGetLastError())); }

bool setNonBlocking(SOCKET s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

// A datagram socket on 127.0.0.1 connected to itself; INVALID_SOCKET and the
// error code left in WSAGetLastError on failure.
SOCKET makeWake() {
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !setNonBlocking(s)) {
    int e = WSAGetLastError();
    closesocket(s);
    WSASetLastError(e);
    return INVALID_SOCKET;
  }
  return s;
}

class WinSocket final : public Socket {
 public:
  WinSocket(SOCKET s, SOCKET wake) : s_(s), wake_(wake) {}
  ~WinSocket() override {
    closesocket(s_);
    closesocket(wake_);
  }

  Result<std::optional<size_t>> TryRecv(char* buf, size_t n) override {
    int r = recv(s_, buf, static_cast<int>(std::min<size_t>(n, INT_MAX)), 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (WSAGetLastError() == WSAEWOULDBLOCK) return std::nullopt;
    return Fail(lastError("read"));
  }

  Result<std::optional<size_t>> TrySend(const char* data, size_t n) override {
    // Windows raises no signal for a reset peer; the send fails.
    int r = send(s_, data, static_cast<int>(std::min<size_t>(n, INT_MAX)), 0);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0 || WSAGetLastError() == WSAEWOULDBLOCK) return std::nullopt;
    return Fail(lastError("write"));
  }

  Result<Waited> Wait(unsigned want, SocketDeadline deadline) override {
    SHORT events = 0;
    if (want & kWantRead) events |= POLLRDNORM;
    if (want & kWantWrite) events |= POLLWRNORM;
    return waitLoop(closed_, deadline, [&](int timeout) -> Result<Polled> {
      WSAPOLLFD p[2] = {{s_, events, 0}, {wake_, POLLRDNORM, 0}};
      int r = WSAPoll(p, 2, timeout);
      if (r == SOCKET_ERROR) return Fail(lastError("poll"));
      return Polled{.ready = r > 0 && p[0].revents != 0, .woken = (p[1].revents & POLLRDNORM) != 0};
    });
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    // The datagram stays unread, so the wake-up socket stays readable.
    const char one = 1;
    send(wake_, &one, 1, 0);
    shutdown(s_, SD_BOTH);
  }

  NativeSocket Native() const override { return static_cast<NativeSocket>(s_); }

  bool Address(bool local, std::string& ip, int& port) const override {
    return numericAddress(s_, local, ip, port);
  }

 private:
  const SOCKET s_;
  const SOCKET wake_;
  std::atomic<bool> closed_{false};
};

// Waits for a non-blocking connect on s. Returns 0 or the error code;
// WSAETIMEDOUT when the deadline passes.
int awaitConnect(SOCKET s, SocketDeadline deadline) {
  fd_set failed;
  auto pollOnce = [s, &failed](int timeout) {
    fd_set writable;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    // No deadline (-1) waits without a limit, as poll's -1 does.
    timeval tv{timeout / 1000, (timeout % 1000) * 1000};
    int r = select(0, nullptr, &writable, &failed, timeout < 0 ? nullptr : &tv);
    if (r == SOCKET_ERROR) return ConnectPolled{.error = WSAGetLastError()};
    return ConnectPolled{.ready = r > 0};
  };
  return connectWaitLoop(deadline, WSAETIMEDOUT, pollOnce, [s, &failed] {
    int err = 0;
    int len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return WSAGetLastError();
    if (err == 0 && FD_ISSET(s, &failed)) err = WSAECONNREFUSED;
    return err;
  });
}

void setConnectionOptions(SOCKET s, std::chrono::seconds keepAlive) {
  BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
  tcp_keepalive ka{1, static_cast<ULONG>(keepAlive.count() * 1000), static_cast<ULONG>(keepAlive.count() * 1000)};
  DWORD returned = 0;
  WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr);
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

}  // namespace

Result<std::vector<SocketAddress>> ResolveTCP(const std::string& host, const std::string& port) {
  if (!started()) return Fail("Winsock could not be started");
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* res = nullptr;
  const std::wstring wideHost = win::widen(host);
  int rc = GetAddrInfoW(host.empty() ? nullptr : wideHost.c_str(), win::widen(port).c_str(), &hints, &res);
  if (rc != 0) return Fail(reason(rc));
  std::vector<SocketAddress> out;
  for (ADDRINFOW* ai = res; ai != nullptr; ai = ai->ai_next) {
    out.push_back({ai->ai_family, ai->ai_socktype, ai->ai_protocol,
                   std::string(reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen)});
  }
  FreeAddrInfoW(res);
  return out;
}

Result<std::unique_ptr<Socket>> ConnectTCP(const SocketAddress& address, SocketDeadline deadline,
                                           std::chrono::seconds keepAlive) {
  if (!started()) return Fail("Winsock could not be started");
  SOCKET s = WSASocketW(address.family, address.type, address.protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Fail(reason(WSAGetLastError()));
  if (!setNonBlocking(s)) {
    int e = WSAGetLastError();
    closesocket(s);
    return Fail(reason(e));
  }
  int err = 0;
  if (connect(s, reinterpret_cast<const sockaddr*>(address.bytes.data()), static_cast<int>(address.bytes.size())) != 0) {
    err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK) err = awaitConnect(s, deadline);
  }
  if (err != 0) {
    closesocket(s);
    const bool late = err == WSAETIMEDOUT && SocketClock::now() >= deadline;
    return Fail(reason(err), late ? ErrorKind::kTimeout : ErrorKind::kOther);
  }
  SOCKET wake = makeWake();
  if (wake == INVALID_SOCKET) {
    Error e = lastError("wake-up socket");
    closesocket(s);
    return Fail(e);
  }
  setConnectionOptions(s, keepAlive);
  return std::unique_ptr<Socket>(new WinSocket(s, wake));
}

Result<std::unique_ptr<Socket>> AdoptSocket(NativeSocket handle) {
  const SOCKET s = static_cast<SOCKET>(handle);
  SOCKET wake = started() ? makeWake() : INVALID_SOCKET;
  if (wake == INVALID_SOCKET) {
    Error e = lastError("wake-up socket");
    closesocket(s);
    return Fail(e);
  }
  setNonBlocking(s);
  return std::unique_ptr<Socket>(new WinSocket(s, wake));
}

void SetListenerOptions(NativeSocket listener) {
  // SO_EXCLUSIVEADDRUSE alone: with SO_REUSEADDR a second process could bind
  // the same port, and two instances would run.
  BOOL on = TRUE;
  setsockopt(static_cast<SOCKET>(listener), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
             sizeof on);
}

void RaiseBacklog(NativeSocket) {
  // Windows keeps the backlog of the first listen call; the Windows build
  // compiles the page server's library with SOMAXCONN instead.
}

int LastSocketErrorCode() { return WSAGetLastError(); }
void SetLastSocketErrorCode(int code) { WSASetLastError(code); }
Error SocketError(std::string_view what, int code) { return Error(std::string(what) + ": " + reason(code)); }

}  // namespace qv::platform
