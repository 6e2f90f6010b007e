// ws: the client side of the live line's WebSocket (a small subset of RFC
// 6455): dialWS opens it, directly or through an HTTP proxy, over TLS for an
// https base URL; then one thread reads text messages with ReadText while any
// thread may send with SendText; Close ends it.
//
// Thread rule: one reader; any number of writers (writeFrame holds wmu across
// one whole frame); Close may come from any thread, also while ReadText is
// blocked, and makes that read fail at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "errors.h"
#include "mutex.h"
#include "net.h"

namespace qv {

inline constexpr size_t kMaxFramePayload = 1'048'576;
inline constexpr size_t kMaxMessage = 1'048'576;

class wsConn {
 public:
  // Sends text as one unfragmented text frame.
  Result<> SendText(std::string_view text) EXCLUDES(wmu);
  // Sends one masked frame with FIN set, in one write, under wmu.
  Result<> writeFrame(uint8_t opcode, std::string_view payload) EXCLUDES(wmu);
  // The next complete text message. Each frame must arrive within timeout.
  // Errors: the read's own (a timeout has ErrorKind::kTimeout), "message too
  // large", the end-of-stream error (ErrorKind::kEndOfStream) on a close frame.
  Result<std::string> ReadText(std::chrono::milliseconds timeout);
  // Sends a close frame with status 1000 and closes; reports nothing; repeatable.
  void Close() EXCLUDES(wmu);

  // Made by dialWS.
  explicit wsConn(std::unique_ptr<net::Conn> c);

 private:
  std::unique_ptr<net::Conn> c_;  // with its own buffered reader
  Mutex wmu;
};

// Opens the live line at server (trailing "/" removed) + path with the token.
// Errors: the URL parser's, the network's, "proxy refused the connection", the
// TLS layer's, an ApiError for an answer other than 101 (its text the trimmed
// body, at most 2000 bytes), "bad websocket answer". A failed dial leaves
// nothing open.
Result<std::shared_ptr<wsConn>> dialWS(std::string_view server, std::string_view path,
                                       std::string_view token);

}  // namespace qv
