// platform_http: the HTTP transport under the service client — one request
// out, one bounded answer back. api.cpp builds the request frame (headers,
// declared length, body) and classifies the answer; this layer only moves the
// bytes, over libcurl on Linux (posix/http_curl.cpp) and over WinHTTP on
// Windows (windows/http_winhttp.cpp).
//
// Both keep their connections across the calls of one Transport (one per API
// record), offer gzip and decode it, offer HTTP/2 over TLS, trust the system's
// roots, stream request bodies in pieces, read at most 1 MiB of an answer and
// bound every call by the same time rules (TimeLimits). Both follow
// redirects, and send the Authorization field only to the request's own
// origin (scheme, host and port).
//
// Thread rule: a Transport may be used by any number of threads at once; each
// call keeps its state on the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.h"

namespace qv {

// A request body delivered in pieces (a file, or bytes in memory).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to n bytes into buf; 0 at the end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // The exact number of bytes the body delivers when known in advance (an
  // in-memory body), else -1. Used when the caller declares no length.
  virtual int64_t Size() const { return -1; }
  // Starts the body over from its first byte, for a resend; false when it
  // cannot.
  virtual bool Rewind() { return false; }
};

inline constexpr size_t kAnswerReadLimit = 1'048'576;

namespace http {

// How long a call may take. A call fails with a time-out when
// - no answer has arrived `answer` after it began (a request without a body,
//   or whose body is all sent), or `answer` after its body's last byte went
//   out, whichever is later;
// - its body is still going out `answer` after the call began, and fewer than
//   floorBytesPerSecond * window bytes of it went out in the last `window`.
// So an upload that keeps moving at the floor rate may run past `answer`; a
// stalled one (no byte moved) fails at `answer` at the latest.
struct TimeLimits {
  std::chrono::milliseconds answer{std::chrono::seconds(300)};
  int64_t floorBytesPerSecond = 16 * 1024;
  std::chrono::milliseconds window{std::chrono::seconds(30)};
};

// The time rules of TimeLimits over one call, fed with its body's progress
// (portable, in api.cpp; both transports ask it while they wait).
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  Deadline(const TimeLimits& limits, Clock::time_point start) : limits_(limits), start_(start) {}
  // Whether the call has run out of time at now, when sent bytes of its body
  // have gone out; done once the body is complete or an answer began.
  bool Expired(Clock::time_point now, int64_t sent, bool done);
  // The time-out of the call at now: "Operation timed out after N
  // milliseconds with S out of D bytes sent" (with a body; else "with 0
  // bytes received", as libcurl words it), of kind kTimeout.
  Error TimedOut(Clock::time_point now, int64_t sent, int64_t declared) const;

 private:
  TimeLimits limits_;
  Clock::time_point start_;
  std::optional<Clock::time_point> done_;
  std::deque<std::pair<Clock::time_point, int64_t>> sentAt_;  // the last window
};

// A body of a declared length as the transport reads it: fails the call when
// the source delivers fewer or more bytes than declared (a file that changed
// since its size was read). Implemented in api.cpp, shared by both transports.
class SizedBody {
 public:
  // declared: the content length sent, -1 when the source decides (chunked).
  SizedBody(BodySource* source, int64_t declared) : source_(source), declared_(declared) {}
  // Up to n bytes; 0 at the end; an error when the source fails or its
  // length differs from the declared one.
  Result<size_t> Read(char* buf, size_t n);
  // Back to the first byte for a resend; false when the source cannot.
  bool Rewind();
  int64_t declared() const { return declared_; }
  int64_t sent() const { return sent_; }

 private:
  BodySource* source_;
  int64_t declared_;
  int64_t sent_ = 0;
};

struct Request {
  std::string_view method;
  const std::string& url;
  // The header fields in order, each name once, values already checked.
  const std::vector<std::pair<std::string, std::string>>& fields;
  // The body and its declared length (-1: none declared); nullptr with
  // sendsBody declares a length of 0 (PUT and POST without a body).
  SizedBody* body = nullptr;
  bool sendsBody = false;
};

struct Answer {
  long status = 0;
  std::string body;  // at most kAnswerReadLimit bytes, decoded when gzipped
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends the request and reads the answer. Returns the answer once its
  // headers arrived (a failure while its body is read only ends the body).
  // Returns the transport's own error otherwise: no connection, TLS refused,
  // time-out (kind kTimeout), or the body's error (SizedBody). The caller
  // wraps it; its text follows the client's own wording.
  virtual Result<Answer> Send(const Request& req) = 0;
  // TCP connections opened so far.
  virtual long ConnectionsOpened() const = 0;
};

// Checks that url is one the transport can send to (http or https, a host);
// the error names the url and the cause. Nothing is sent.
Result<> CheckUrl(const std::string& url);

// A transport for calls to server (its base URL), which picks the proxy for
// it once (ProxyForUrl) and applies limits to every call.
std::unique_ptr<Transport> NewTransport(const std::string& server, const TimeLimits& limits);

}  // namespace http
}  // namespace qv
