// ws: the client side of the live line's WebSocket (a small subset of RFC
// 6455): dialWS opens it, directly or through an HTTP proxy, over TLS for an
// https base URL; then one thread reads text messages with ReadText while any
// thread may send with SendText; Close ends it.
//
// Thread rule: one reader; any number of writers (writeFrame holds wmu across
// one whole frame); Close may come from any thread, also while ReadText is
// blocked, and makes that read fail at once. Inside a frame write, the net
// layer takes its own TLS lock for single non-blocking calls only; that lock
// is a leaf and never waits on the network (see net.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "errors.h"
#include "mutex.h"
#include "net.h"

namespace qv {

inline constexpr size_t kMaxFramePayload = 1'048'576;
inline constexpr size_t kMaxMessage = 1'048'576;

// Standard Base64 of bytes (RFC 4648: "+" and "/", padded with "="), as the
// handshake's key and accept value are written.
std::string Base64(std::string_view bytes);

class wsConn {
 public:
  // Sends text as one unfragmented text frame.
  Result<> SendText(std::string_view text) EXCLUDES(wmu);
  // Sends one masked frame with FIN set and a fresh masking key, in one write
  // under wmu, with a write deadline of 20 s. Errors: the write's (a deadline
  // has ErrorKind::kTimeout; after Close "use of closed network connection").
  Result<> writeFrame(uint8_t opcode, std::string_view payload) EXCLUDES(wmu);
  // The next complete text message, fragments joined; pings are answered and
  // binary, pong and reserved frames skipped on the way. Each frame must
  // arrive within timeout. Errors: the read's own (a timeout has
  // ErrorKind::kTimeout, the peer's end ErrorKind::kEndOfStream), "message too
  // large" (a frame over kMaxFramePayload, or fragments together over
  // kMaxMessage; decided before the payload is read), the end-of-stream error
  // "EOF" on a close frame. After any error the connection is finished.
  Result<std::string> ReadText(std::chrono::milliseconds timeout);
  // Sends a close frame with status 1000 and closes; reports nothing;
  // repeatable. Both happen under wmu, so no other frame can follow the close
  // frame on the wire.
  void Close() EXCLUDES(wmu);

  // Made by dialWS: br is the reader that parsed the upgrade answer over c, so
  // that frame bytes sent right behind the answer are not lost.
  wsConn(std::unique_ptr<net::Conn> c, std::unique_ptr<net::BufReader> br);

 private:
  Result<> writeFrameLocked(uint8_t opcode, std::string_view payload) REQUIRES(wmu);

  const std::unique_ptr<net::Conn> c_;
  const std::unique_ptr<net::BufReader> br_;  // the reader's alone; no lock
  Mutex wmu;
};

// The frame layer of ReadText, apart from the connection so that it can be
// driven from memory. Reads frames from br until a whole text message: calls
// startFrame before each frame (to set its deadline) and pong with the payload
// of each ping. Errors as ReadText's; also "message too large" when the
// fragments of one message add up to more than kMaxMessage.
Result<std::string> readMessage(net::BufReader& br, const std::function<void()>& startFrame,
                                const std::function<void(std::string_view)>& pong);

// The parts of a live-line URL that dialWS uses.
struct wsURL {
  bool secure = false;      // scheme "https"
  std::string host;         // host name or address, without port or brackets
  std::string hostPort;     // the host part as written, with a port if given
  std::string address;      // hostPort, with ":443" or ":80" added if it has no port
  std::string target;       // escaped path, "?" and query when there is one
};

// Parses "scheme://[user@]host[:port][/path][?query][#fragment]" (a bracketed
// IPv6 address as host) with ParseURL (url.h), then checks the path's escapes.
// Errors: "parse \"<url>\": " and the reason (missing scheme or host, bad
// port, bad escape, control character).
Result<wsURL> parseURL(std::string_view url);

// Opens the live line at server (trailing "/" removed) + path with the token,
// through the proxy that ProxyForUrl names for that URL, as the service client
// does (a selection error counts as none). Errors: the URL parser's, "invalid
// token: control character" (it could not be sent as one header line), the
// network's, "proxy refused the connection", the TLS layer's, an ApiError for
// an answer other than 101 (its text the trimmed body, at most 2000 bytes),
// "bad websocket answer". A failed dial leaves nothing open.
Result<std::shared_ptr<wsConn>> dialWS(std::string_view server, std::string_view path,
                                       std::string_view token);

}  // namespace qv
