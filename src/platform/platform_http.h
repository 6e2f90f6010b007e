// platform_http: the HTTP transport under the service client — one request
// out to one URL, one answer back, over libcurl on Linux
// (posix/http_curl.cpp) and over WinHTTP on Windows (windows/http_winhttp.cpp).
//
// The transport only moves bytes and reports. Every rule about what is sent,
// where and with which token is the service client's (api.cpp), handed down
// here as data: the proxy and the extra trusted roots (TransportSetup), the
// checked target of each request (Target), the header fields, how much of an
// answer to keep (Request::answerLimit), the body with its declared length
// and the time rules (Body and CallTimer, which the caller implements). A
// transport follows no redirect: it reports a redirect's status and Location,
// and the caller decides whether, where and with which fields to go on.
//
// Both transports keep their connections across the calls of one Transport
// (one per API record), offer gzip and decode it, offer HTTP/2 over TLS, trust
// the system's roots (plus the extra ones where the engine reads files),
// stream request bodies in pieces and check the caller's time rules while
// they wait.
//
// Thread rule: a Transport may be used by any number of threads at once; each
// call keeps its state on the calling thread. Body and CallTimer belong to one
// call, on its thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.h"
#include "platform_tls.h"

namespace qv::http {

// How long a call may take. A call fails with a time-out when
// - no answer has arrived `answer` after it began (a request without a body,
//   or whose body is all sent), or `answer` after its body's last byte went
//   out, whichever is later;
// - its body is still going out `answer` after the call began, and fewer than
//   floorBytesPerSecond * window bytes of it went out in the last `window`.
// So an upload that keeps moving at the floor rate may run past `answer`; a
// stalled one (no byte moved) fails at `answer` at the latest. The caller
// judges these rules (CallTimer); a transport uses `answer` as the limit of
// its library's own waits and `window` to size the slices it waits in.
struct TimeLimits {
  std::chrono::milliseconds answer{std::chrono::seconds(300)};
  int64_t floorBytesPerSecond = 16 * 1024;
  std::chrono::milliseconds window{std::chrono::seconds(30)};
};

// What a transport is built with, chosen by the caller once per API record.
struct TransportSetup {
  // The server's origin: the host (without brackets) and port that most
  // requests go to, for a transport that opens a handle per host.
  std::string host;
  int port = 0;
  // The proxy for the server: its URL ("http://host:port") and its
  // authority ("host:port", the form WinHTTP takes); both empty for a direct
  // connection.
  std::string proxyUrl;
  std::string proxyHostPort;
  // Roots trusted beside the system's, for engines that read them.
  platform::ExtraRoots roots;
  // The agent a library names in its own requests where it sends one apart
  // from the caller's fields.
  std::string userAgent;
  TimeLimits limits;
};

// Where one request goes, already checked by the caller: http or https, a
// host, a port.
struct Target {
  std::string url;           // the whole URL, without a fragment
  bool secure = false;       // https
  std::string host;          // without brackets
  int port = 0;              // as given, else the scheme's default
  std::string pathAndQuery;  // "/" when the URL has no path
};

// A request body of a declared length, as the caller delivers it.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to n bytes into buf; 0 at the end. Errors: the caller's (the
  // source failed, or delivered another length than declared); the transport
  // ends the call with that error.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Back to the first byte for a resend; false when the source cannot.
  virtual bool Rewind() = 0;
  // The length the request declares; -1 when none is declared (chunked).
  virtual int64_t declared() const = 0;
  // Bytes delivered so far.
  virtual int64_t sent() const = 0;
};

// The time rules of one call (see TimeLimits), which the transport asks while
// it waits.
class CallTimer {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~CallTimer() = default;
  // Whether the call has run out of time at now, when sent bytes of its body
  // have gone out; done once the body is complete or an answer began.
  virtual bool Expired(Clock::time_point now, int64_t sent, bool done) = 0;
  // The time-out error of the call at now (kind kTimeout).
  virtual Error TimedOut(Clock::time_point now, int64_t sent, int64_t declared) const = 0;
};

struct Request {
  std::string_view method;
  const Target& target;
  // The header fields in order, each name once, values already checked; sent
  // as they stand.
  const std::vector<std::pair<std::string, std::string>>& fields;
  // The body; with sendsBody its declared length goes out (0 for PUT and
  // POST without one), else no body and no length.
  Body* body = nullptr;
  bool sendsBody = false;
  // The most bytes of the answer's body to keep; the rest is not read.
  size_t answerLimit = 0;
  CallTimer* timer = nullptr;
};

struct Answer {
  long status = 0;
  std::string body;      // at most answerLimit bytes, decoded when gzipped
  std::string location;  // the Location field as written, "" when none
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends the request and reads the answer, a redirect's included (it is not
  // followed). Returns the answer once its headers arrived (a failure while
  // its body is read only ends the body). Returns the transport's own error
  // otherwise: no connection, TLS refused, time-out (the timer's error, or
  // kind kTimeout), or the body's error unchanged. The caller wraps it; its
  // text follows the client's own wording.
  virtual Result<Answer> Send(const Request& req) = 0;
  // TCP connections opened so far.
  virtual long ConnectionsOpened() const = 0;
};

// A transport built with setup. Never fails: a library that cannot be set up
// fails each Send instead.
std::unique_ptr<Transport> NewTransport(const TransportSetup& setup);

}  // namespace qv::http
