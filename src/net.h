// net: client TCP connections with deadlines, optionally running TLS, plus
// the small amount of HTTP/1.1 the live line needs over such a connection (a
// buffered reader and an answer parser).
//
// A Conn is a non-blocking socket of the platform layer (platform_socket.h).
// Every read and write first tries the operation; when it would block, the
// caller waits for the socket and for the socket's wake-up, bounded by its
// own deadline. Close() wakes every present and later wait and shuts the
// socket down, so the operation fails with "use of closed network
// connection". The handle itself is released only by the destructor, so a
// thread that is still waiting can never see it reused by another connection.
//
// With TLS, a TLS engine of the platform layer (platform_tls.h) turns
// ciphertext into plaintext and back on buffers; this file moves the bytes
// between it and the socket. The engine is not safe for two threads at once,
// so every engine call runs under ssl_mu_, together with a try at sending the
// ciphertext it produced (tlsOut_, one queue in the engine's order, so records
// of the reader and the writer never interleave). Neither blocks, so the lock
// is held only for the length of one engine call; the waiting happens outside
// it. Thus one reader and one writer can use the same Conn at the same time:
// each takes the lock for its own engine call and waits on its own. ssl_mu_ is
// a leaf lock: nothing else is ever taken under it, so a caller may hold a
// lock of its own around a Write (the WebSocket layer holds its frame lock)
// without any order problem. Renegotiation is refused, so a write never has
// to wait for the socket to become readable. Sends never raise SIGPIPE: a
// reset peer is an error.
//
// Thread rule: Read and Write may run at the same time from two threads; two
// concurrent writers must be serialised by the caller (the WebSocket layer
// holds its frame lock across a whole Write), as must two readers. Deadlines
// may be set from any thread and apply to the next wait. Close may come from
// any thread at any time and is repeatable. StartTLS runs before the Conn is
// shared. A BufReader belongs to the single reader.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.h"
#include "mutex.h"
#include "platform_socket.h"
#include "platform_tls.h"
#include "url.h"

namespace qv::net {

using Clock = std::chrono::steady_clock;
// A point in time after which a blocked operation fails with
// ErrorKind::kTimeout. The default value means "no deadline".
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline{};

inline constexpr std::chrono::milliseconds kConnectLimit{15'000};
inline constexpr std::chrono::seconds kKeepAlivePeriod{30};
inline constexpr size_t kReaderSize = 4096;

// Anything a BufReader can read from (a Conn; a memory buffer in tests).
class Source {
 public:
  virtual ~Source() = default;
  // Reads at least one and at most n bytes into buf (n > 0). Errors: the end of
  // the stream (ErrorKind::kEndOfStream), a deadline (ErrorKind::kTimeout), others.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class Conn final : public Source {
 public:
  // Resolves address ("host:port", "[v6]:port") and connects to the first of
  // its addresses that answers, all within limit. The socket gets TCP
  // keep-alive every 30 s and no Nagle delay. Errors: the address's own
  // (SplitHostPort in url.h), name resolution, connect (refused, unreachable), and the
  // limit ("dial tcp <address>: i/o timeout", ErrorKind::kTimeout).
  static Result<std::unique_ptr<Conn>> Dial(std::string_view address,
                                           std::chrono::milliseconds limit = kConnectLimit);

  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs a TLS 1.2+ client handshake over this connection, with server name
  // indication for a host name (not for an address, as ParseIP in url.h reads
  // one) and verification of the certificate chain
  // against the system's roots plus ExtraTrustedRoots (proxy.h), and of the host name or
  // IP address. Must finish by deadline. Errors: "tls: ..." with the TLS
  // library's reason ("tls: certificate verify failed: ..." when verification
  // failed), "tls handshake: i/o timeout" (ErrorKind::kTimeout). From success
  // on, Read and Write carry TLS records.
  Result<> StartTLS(std::string_view serverName, Deadline deadline) EXCLUDES(ssl_mu_);

  // See Source. After Close: "use of closed network connection".
  Result<size_t> Read(char* buf, size_t n) override EXCLUDES(ssl_mu_);
  // Writes all of data, waiting as long as the write deadline allows. Errors:
  // the deadline (ErrorKind::kTimeout; part of data may have gone out), a
  // broken connection, Close.
  Result<> Write(std::string_view data) EXCLUDES(ssl_mu_);

  void SetReadDeadline(Deadline d) { readDeadline_.store(d.time_since_epoch().count()); }
  void SetWriteDeadline(Deadline d) { writeDeadline_.store(d.time_since_epoch().count()); }
  void SetDeadline(Deadline d) {
    SetReadDeadline(d);
    SetWriteDeadline(d);
  }

  // Ends the connection: wakes every waiting Read and Write, which then fail,
  // and shuts the socket down so that the peer sees the end. Never blocks
  // (no TLS close alert is sent); repeatable.
  void Close();

  bool secure() const { return secure_; }

 private:
  explicit Conn(std::unique_ptr<platform::Socket> sock);

  // Waits until the socket is ready for want (platform::Want bits), the
  // deadline passes or Close.
  Result<> wait(unsigned want, const std::atomic<int64_t>& deadline, std::string_view op);
  // Sends what the socket takes now of tlsOut_, without waiting. Errors: the
  // socket's ("write: ...").
  Result<> flushLocked() REQUIRES(ssl_mu_);
  Result<size_t> readTLS(char* buf, size_t n) EXCLUDES(ssl_mu_);
  Result<> writeTLS(std::string_view data) EXCLUDES(ssl_mu_);

  const std::unique_ptr<platform::Socket> sock_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> readDeadline_{0};
  std::atomic<int64_t> writeDeadline_{0};
  bool secure_ = false;  // set once by StartTLS before the Conn is shared
  std::string tlsIn_;    // the reader's alone: ciphertext not yet decrypted

  Mutex ssl_mu_;
  std::unique_ptr<platform::TlsEngine> tls_ GUARDED_BY(ssl_mu_);
  std::string tlsOut_ GUARDED_BY(ssl_mu_);  // ciphertext not yet sent, in order
};

// A 4096-byte read buffer in front of a Source, for the single reader.
class BufReader {
 public:
  explicit BufReader(Source& src) : src_(src) {}

  // Fills dst with exactly n bytes. Errors: the source's; an end of stream
  // after part of the bytes is "unexpected EOF" (still kEndOfStream).
  Result<> ReadFull(char* dst, size_t n);
  // At least one and at most n bytes (n > 0): the buffered ones first; a read
  // of a whole buffer or more with nothing buffered goes to the source directly.
  Result<size_t> ReadSome(char* dst, size_t n);
  // One line up to and without its "\n" (and a "\r" before it). Errors: the
  // source's; a line longer than max is "line too long".
  Result<std::string> ReadLine(size_t max);
  // Bytes read from the source but not yet handed out.
  size_t Buffered() const { return end_ - start_; }

 private:
  Result<> fill();

  Source& src_;
  std::array<char, kReaderSize> buf_{};
  size_t start_ = 0;
  size_t end_ = 0;
};

// The status line and headers of an HTTP/1.x answer.
struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, values trimmed

  // The first value of the header called name (letter case ignored), or "".
  std::string Header(std::string_view name) const;
};

// Parses status line and headers. Errors: the reader's; "malformed HTTP
// response" for a bad status line or header line, "HTTP response headers too
// large" beyond 64 KiB.
Result<HttpAnswer> ReadHttpAnswer(BufReader& br);

// The first max bytes (or fewer) of the answer's body, by its framing:
// chunked, Content-Length, or up to the end of the stream. A read error or a
// framing fault only ends the body early; nothing is an error.
std::string ReadHttpBodyPrefix(BufReader& br, const HttpAnswer& answer, size_t max);

}  // namespace qv::net
