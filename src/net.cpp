// net: see net.h for the connection model.
#include "net.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>
#include <thread>

#include "ascii.h"
#include "proxy.h"
#include "text.h"

namespace qv::net {
namespace {

using std::chrono::milliseconds;

Error closedError() { return Error("use of closed network connection"); }
Error timeoutError(std::string_view op) {
  return Error(std::string(op) + ": i/o timeout", ErrorKind::kTimeout);
}
Error eofError() { return Error("EOF", ErrorKind::kEndOfStream); }

// A deadline travels as its tick count so that it fits in an atomic. The default Deadline gives 0,
// which wait() reads as "no deadline".
int64_t ticks(Deadline d) { return d.time_since_epoch().count(); }
Deadline fromTicks(int64_t t) { return Deadline(Clock::duration(t)); }

// Ciphertext is received and encrypted in pieces of at most one TLS record.
constexpr size_t kTlsPiece = 16 * 1024;

// ---- Name resolution within a time limit -----------------------------------
// The system's resolver cannot be interrupted, so it runs on a thread of its
// own; when the limit passes first, the caller leaves and the thread drops
// the result.

struct Lookup {
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  Result<std::vector<platform::SocketAddress>> res GUARDED_BY(mu) = std::vector<platform::SocketAddress>{};
};

Result<std::vector<platform::SocketAddress>> resolve(const HostPort& hp, const std::string& address,
                                                     Deadline deadline) {
  // Shared with the lookup thread, so the state lives until the later of the two lets go; after a
  // timeout that is the thread.
  auto lk = std::make_shared<Lookup>();
  // The host and port are copied because hp belongs to the caller and may be gone while a late
  // lookup still runs.
  std::thread([lk, host = hp.host, port = hp.port] {
    auto res = platform::ResolveTCP(host, port);
    MutexLock l(lk->mu);
    // The flag and the result change under one hold of the lock, so a waiter that sees done also
    // sees the finished result.
    lk->done = true;
    lk->res = std::move(res);
    lk->cv.NotifyAll();
  }).detach();

  MutexLock l(lk->mu);
  // The value returned is the predicate's, so a lookup that finished just as the deadline passed
  // still counts as done.
  bool done = lk->cv.WaitUntil(lk->mu, std::stop_token{}, deadline, [&] {
    lk->mu.AssertHeld();
    return lk->done;
  });
  if (!done) return Fail(timeoutError("dial tcp " + address));
  if (!lk->res) return Fail("dial tcp " + address + ": lookup " + hp.host + ": " + lk->res.error().text());
  return std::move(lk->res);
}

}  // namespace

// ---- Addresses ---------------------------------------------------------------

// ---- Conn ---------------------------------------------------------------------

Conn::Conn(std::unique_ptr<platform::Socket> sock) : sock_(std::move(sock)) {}

Conn::~Conn() = default;

// One deadline, fixed before the lookup, covers name resolution and every connect attempt. With a
// limit of 15 s and a lookup of 5 s, 10 s are left for all addresses together.
Result<std::unique_ptr<Conn>> Conn::Dial(std::string_view address, milliseconds limit) {
  const std::string addr(address);
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(Error::Wrap("dial tcp: ", hp.error()));
  Deadline deadline = Clock::now() + limit;
  auto list = resolve(*hp, addr, deadline);
  if (!list) return Fail(list.error());

  // Reported as it stands when the lookup succeeds with an empty list; otherwise the last failed
  // address overwrites it.
  std::string lastError = "no address";
  for (const platform::SocketAddress& a : *list) {
    auto sock = platform::ConnectTCP(a, deadline, kKeepAlivePeriod);
    // The constructor is private, so std::make_unique could not call it.
    if (sock) return std::unique_ptr<Conn>(new Conn(std::move(*sock)));
    // The deadline is shared, so once it has passed the remaining addresses would have no time
    // left either.
    if (sock.error().kind() == ErrorKind::kTimeout) return Fail(timeoutError("dial tcp " + addr));
    lastError = sock.error().text();
  }
  return Fail("dial tcp " + addr + ": connect: " + lastError);
}

void Conn::Close() {
  // The flag is set before the socket is shut down, so a thread whose socket call fails because of
  // that finds closed_ true and reports the closed connection instead of the raw socket error.
  closed_.store(true);
  sock_->Close();
}

// Success means only that the operation is worth another try, so callers loop back to it. op
// becomes the prefix of the error, as in "read: i/o timeout".
Result<> Conn::wait(unsigned want, const std::atomic<int64_t>& deadline, std::string_view op) {
  if (closed_.load()) return Fail(closedError());
  Deadline until = kNoDeadline;
  // Loaded once per wait: a deadline changed during the wait takes effect when the caller next
  // comes here.
  if (int64_t d = deadline.load(); d != 0) {
    until = fromTicks(d);
    // A deadline already in the past fails at once, without asking the socket.
    if (until <= Clock::now()) return Fail(timeoutError(op));
  }
  auto w = sock_->Wait(want, until);
  if (!w) return Fail(Error::Wrap(std::string(op) + ": ", w.error()));
  switch (*w) {
    case platform::Waited::kReady:
      return {};
    case platform::Waited::kTimedOut:
      return Fail(timeoutError(op));
    case platform::Waited::kClosed:
      break;
  }
  return Fail(closedError());
}

Result<> Conn::flushLocked() {
  size_t sent = 0;
  Result<> failed;
  while (sent < tlsOut_.size()) {
    auto n = sock_->TrySend(tlsOut_.data() + sent, tlsOut_.size() - sent);
    if (!n) {
      failed = Fail(n.error());
      break;
    }
    // An empty result means the send would block. That is not an error; the rest stays in tlsOut_
    // and callers see it as pending.
    if (!*n) break;  // the socket takes no more now
    sent += **n;
  }
  // Runs after a failure too, so bytes the socket has accepted leave the queue and cannot be sent
  // twice.
  tlsOut_.erase(0, sent);
  return failed;
}

Result<> Conn::StartTLS(std::string_view serverName, Deadline deadline) {
  // wait() takes its deadline as an atomic, so the handshake gets a local one and leaves the read
  // and write deadlines untouched.
  std::atomic<int64_t> dl{ticks(deadline)};
  {
    MutexLock l(ssl_mu_);
    // The engine stays in place after a failed handshake, so a second attempt on the same Conn
    // ends here too.
    if (tls_) return Fail("tls: already started");
  }
  // An address is checked against the certificate's addresses and is never
  // sent as the server name; the one reading of what an address is.
  const bool byAddress = ParseIP(serverName).has_value();
  auto engine = platform::NewTlsClient(serverName, byAddress, ExtraTrustedRoots());
  if (!engine) return Fail(engine.error());
  {
    MutexLock l(ssl_mu_);
    tls_ = std::move(*engine);
  }
  // Each round lets the engine use up the input so far, sends what it produced, and then waits for
  // whichever direction holds it up. Output goes first: the peer may not answer until it has the
  // whole of our message.
  for (;;) {
    Result<bool> done;
    Result<> sent;
    bool pending;
    {
      MutexLock l(ssl_mu_);
      done = tls_->Handshake(tlsIn_, tlsOut_);
      sent = flushLocked();  // also the alert of a failed handshake
      pending = !tlsOut_.empty();
    }
    // Checked before the send result, so the engine's own reason is reported when both failed.
    if (!done) return Fail(done.error());
    if (!sent) return Fail("tls: " + sent.error().text());
    if (pending) {
      if (auto w = wait(platform::kWantWrite, dl, "tls handshake"); !w) return Fail(w.error());
      continue;
    }
    // Reached only with an empty queue, so the last handshake bytes have been handed to the socket
    // before success is reported. Ciphertext that arrived beyond the handshake stays in tlsIn_ for
    // the first readTLS().
    if (*done) break;
    char piece[kTlsPiece];
    auto n = sock_->TryRecv(piece, sizeof piece);
    if (!n) return Fail("tls: " + n.error().text());
    if (!*n) {
      if (auto w = wait(platform::kWantRead, dl, "tls handshake"); !w) return Fail(w.error());
      continue;
    }
    if (**n == 0) return Fail("tls: connection closed during handshake");
    tlsIn_.append(piece, **n);
  }
  secure_ = true;
  return {};
}

Result<size_t> Conn::Read(char* buf, size_t n) {
  if (secure_) return readTLS(buf, n);
  for (;;) {
    if (closed_.load()) return Fail(closedError());
    auto r = sock_->TryRecv(buf, n);
    // A Close() from another thread can make the call itself fail, so closed_ is looked at again
    // before the error is chosen.
    if (!r) return Fail(closed_.load() ? closedError() : r.error());
    if (*r) {
      // Zero bytes received is the end of the stream, while an empty result means nothing has
      // arrived yet. After a local Close() it is reported as closed, not as EOF.
      if (**r == 0) return Fail(closed_.load() ? closedError() : eofError());
      return **r;
    }
    if (auto w = wait(platform::kWantRead, readDeadline_, "read"); !w) return Fail(w.error());
  }
}

// Decrypts first and receives only when that yields nothing, so data already held in tlsIn_ or in
// the engine is delivered without waiting for the socket.
Result<size_t> Conn::readTLS(char* buf, size_t n) {
  for (;;) {
    if (closed_.load()) return Fail(closedError());
    Result<platform::TlsEngine::Opened> opened;
    bool pending;
    {
      MutexLock l(ssl_mu_);
      opened = tls_->Decrypt(tlsIn_, buf, n, tlsOut_);
      // A failed send shows again to the writer and in the next read.
      (void)flushLocked();
      pending = !tlsOut_.empty();
    }
    if (!opened) {
      if (closed_.load()) return Fail(closedError());
      return Fail(Error::Wrap("read: ", opened.error()));
    }
    // Plaintext is handed out before the peer's close is looked at, so data reported together with
    // a close is not lost.
    if (opened->n > 0) return opened->n;
    if (opened->closed) return Fail(eofError());
    char piece[kTlsPiece];
    auto r = sock_->TryRecv(piece, sizeof piece);
    if (!r) return Fail(closed_.load() ? closedError() : r.error());
    if (!*r) {
      // Ciphertext the session must send goes out while the reader waits.
      unsigned want = platform::kWantRead | (pending ? platform::kWantWrite : 0u);
      if (auto w = wait(want, readDeadline_, "read"); !w) return Fail(w.error());
      continue;
    }
    // The end of the stream without close_notify ends it as well.
    if (**r == 0) return Fail(closed_.load() ? closedError() : eofError());
    tlsIn_.append(piece, **r);
  }
}

Result<> Conn::Write(std::string_view data) {
  if (secure_) return writeTLS(data);
  while (!data.empty()) {
    if (closed_.load()) return Fail(closedError());
    auto r = sock_->TrySend(data.data(), data.size());
    if (!r) return Fail(closed_.load() ? closedError() : r.error());
    if (*r) {
      // The socket may take just a part; the loop goes on with the rest until data is empty.
      data.remove_prefix(**r);
      continue;
    }
    if (auto w = wait(platform::kWantWrite, writeDeadline_, "write"); !w) return Fail(w.error());
  }
  return {};
}

// Returns once all of data is encrypted and the queue is empty, including records the reader's
// engine calls added. A write of 40000 bytes is encrypted as pieces of 16384, 16384 and 7232.
Result<> Conn::writeTLS(std::string_view data) {
  for (;;) {
    if (closed_.load()) return Fail(closedError());
    Result<> encrypted;
    Result<> sent;
    bool pending;
    {
      MutexLock l(ssl_mu_);
      // One record at a time joins the queue, so the queue stays small
      // however much the caller writes.
      if (!data.empty() && tlsOut_.size() < kTlsPiece) {
        std::string_view piece = data.substr(0, kTlsPiece);
        encrypted = tls_->Encrypt(piece, tlsOut_);
        // The piece is dropped as soon as it is encrypted, whether or not it was sent: its record
        // now sits in tlsOut_, and encrypting it again would send the data twice.
        data.remove_prefix(piece.size());
      }
      sent = flushLocked();
      pending = !tlsOut_.empty();
    }
    if (!encrypted) {
      if (closed_.load()) return Fail(closedError());
      return Fail(Error::Wrap("write: ", encrypted.error()));
    }
    if (!sent) return Fail(closed_.load() ? closedError() : sent.error());
    if (data.empty() && !pending) return {};
    if (pending) {
      if (auto w = wait(platform::kWantWrite, writeDeadline_, "write"); !w) return Fail(w.error());
    }
  }
}

// ---- BufReader ------------------------------------------------------------------

Result<> BufReader::fill() {
  // With nothing buffered, both positions go back to the front, so the read below can use the
  // whole 4096 bytes.
  if (start_ == end_) start_ = end_ = 0;
  if (end_ == buf_.size() && start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  auto n = src_.Read(buf_.data() + end_, buf_.size() - end_);
  if (!n) return Fail(n.error());
  end_ += *n;
  return {};
}

Result<size_t> BufReader::ReadSome(char* dst, size_t n) {
  // Source::Read requires n > 0, so a request for nothing is answered here.
  if (n == 0) return size_t{0};
  if (start_ == end_) {
    if (n >= buf_.size()) return src_.Read(dst, n);  // large reads bypass the buffer
    auto f = fill();
    if (!f) return Fail(f.error());
  }
  // What is buffered is enough for an answer: with 10 bytes held and n = 100 this returns 10
  // without touching the source.
  size_t k = std::min(n, end_ - start_);
  std::memcpy(dst, buf_.data() + start_, k);
  start_ += k;
  return k;
}

Result<> BufReader::ReadFull(char* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto k = ReadSome(dst + got, n - got);
    if (!k) {
      // An end before the first byte passes through unchanged as a clean end. After a part, the
      // text changes but the kind stays, so callers that test the kind still see an end of stream.
      if (got > 0 && k.error().kind() == ErrorKind::kEndOfStream) {
        return Fail("unexpected EOF", ErrorKind::kEndOfStream);
      }
      return Fail(k.error());
    }
    got += *k;
  }
  return {};
}

Result<std::string> BufReader::ReadLine(size_t max) {
  std::string line;
  for (;;) {
    std::string_view avail(buf_.data() + start_, end_ - start_);
    size_t nl = avail.find('\n');
    size_t take = nl == std::string_view::npos ? avail.size() : nl;
    // Tested before appending, so the line never grows beyond max, even if no "\n" ever comes. A
    // "\r" before the "\n" counts towards max.
    if (line.size() + take > max) return Fail("line too long");
    line.append(avail.substr(0, take));
    if (nl != std::string_view::npos) {
      start_ += nl + 1;
      // Done on the assembled line, not on the buffer, so a "\r" that ended one fill and a "\n"
      // that begins the next still form one line end.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    start_ = end_;
    auto f = fill();
    if (!f) {
      if (!line.empty() && f.error().kind() == ErrorKind::kEndOfStream) {
        return Fail("unexpected EOF", ErrorKind::kEndOfStream);
      }
      return Fail(f.error());
    }
  }
}

// ---- HTTP answers -------------------------------------------------------------

std::string HttpAnswer::Header(std::string_view name) const {
  // Headers keep their order of arrival, so of several with the same name the first is returned.
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return "";
}

Result<HttpAnswer> ReadHttpAnswer(BufReader& br) {
  constexpr size_t kMaxHeaderBytes = 64 * 1024;
  auto status = br.ReadLine(kMaxHeaderBytes);
  if (!status) {
    // Recognised by its text, so this string must stay the same as the one ReadLine() returns.
    if (status.error().text() == "line too long") return Fail("HTTP response headers too large");
    return Fail(status.error());
  }
  // "HTTP/1.1 101 Switching Protocols"; the reason phrase may be missing.
  std::string_view line = *status;
  HttpAnswer ans;
  // The size test comes first because the later ones index the line: position 8 is the space after
  // the version, 9 to 11 are the code, and 12, if there is one, must be a space.
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ' ||
      (line.size() > 12 && line[12] != ' ')) {
    return Fail("malformed HTTP response \"" + std::string(line.substr(0, 100)) + "\"");
  }
  std::string_view code = line.substr(9, 3);
  auto [p, ec] = std::from_chars(code.data(), code.data() + 3, ans.status);
  // The end pointer must reach the third character, which refuses "1x1"; the lower bound refuses
  // "099" and "-10", which do parse.
  if (ec != std::errc() || p != code.data() + 3 || ans.status < 100) {
    return Fail("malformed HTTP status code \"" + std::string(code) + "\"");
  }
  size_t used = line.size();
  for (;;) {
    auto h = br.ReadLine(kMaxHeaderBytes);
    if (!h) {
      if (h.error().text() == "line too long") return Fail("HTTP response headers too large");
      return Fail(h.error());
    }
    // Adds 2 for the line end that ReadLine() removed. The limit is on the sum of all lines, since
    // many short headers would each pass the limit per line.
    used += h->size() + 2;
    if (used > kMaxHeaderBytes) return Fail("HTTP response headers too large");
    // The empty line ends the headers; whatever follows stays in br, ready for
    // ReadHttpBodyPrefix().
    if (h->empty()) return ans;
    if ((h->front() == ' ' || h->front() == '\t') && !ans.headers.empty()) {
      auto& v = ans.headers.back().second;  // an obsolete folded continuation
      v += ' ';
      v += TrimSpace(*h);
      continue;
    }
    size_t colon = h->find(':');
    // A blank before the colon is refused: "Foo : x" has its blank at 3 and its colon at 4. A
    // blank after it, as in "Foo: x", is fine. A first header line that starts with a blank also
    // ends here.
    if (colon == 0 || colon == std::string::npos ||
        h->find_first_of(" \t") < colon) {
      return Fail("malformed MIME header line: " + h->substr(0, 100));
    }
    ans.headers.emplace_back(h->substr(0, colon),
                             std::string(TrimSpace(std::string_view(*h).substr(colon + 1))));
  }
}

std::string ReadHttpBodyPrefix(BufReader& br, const HttpAnswer& answer, size_t max) {
  std::string body;
  // Answers with these statuses carry no body, so reading would wait for bytes that may not come.
  if ((answer.status >= 100 && answer.status < 200) || answer.status == 204 || answer.status == 304) {
    return body;
  }
  // Appends up to n bytes, as many as arrive before an error.
  auto readUpTo = [&](size_t n) -> bool {
    char chunk[kReaderSize];
    while (n > 0) {
      auto k = br.ReadSome(chunk, std::min(n, sizeof chunk));
      if (!k) return false;
      body.append(chunk, *k);
      n -= *k;
    }
    return true;
  };
  const std::string te = ToLowerAscii(answer.Header("Transfer-Encoding"));
  // Looked at before Content-Length, so chunked framing wins when an answer has both.
  if (te.find("chunked") != std::string::npos) {
    while (body.size() < max) {
      auto sizeLine = br.ReadLine(4096);
      if (!sizeLine) break;
      // Anything after ";" is a chunk extension and is cut off: "1a;x=y" gives "1a", which is 26
      // bytes.
      std::string_view s = TrimSpace(std::string_view(*sizeLine).substr(0, sizeLine->find(';')));
      uint64_t size = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), size, 16);
      // Size 0 is the last chunk. Lines after it are left unread in br.
      if (s.empty() || ec != std::errc() || p != s.data() + s.size() || size == 0) break;
      // The minimum is taken in 64 bits, so a huge announced size is cut to the room left before
      // it is narrowed to size_t.
      size_t want = static_cast<size_t>(std::min<uint64_t>(size, max - body.size()));
      // With max = 10 and chunks of 6 and 8 bytes, the second round wants 4 and stops here with
      // the body full.
      if (!readUpTo(want) || want < size) break;
      // The line end that closes the chunk's data. "\r\n" counts as one byte towards the limit of
      // 2; other content breaks off, and the data gathered so far is kept.
      auto crlf = br.ReadLine(2);
      if (!crlf || !crlf->empty()) break;
    }
    return body;
  }
  std::string cl = answer.Header("Content-Length");
  if (!cl.empty()) {
    uint64_t len = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), len);
    // The whole value must be a number: "12abc" gives an empty body, not 12 bytes.
    if (ec != std::errc() || p != cl.data() + cl.size()) return body;
    readUpTo(static_cast<size_t>(std::min<uint64_t>(len, max)));
    return body;
  }
  // Without a length the body runs to the end of the stream, so this waits until max bytes, the
  // end, or an error such as a read deadline.
  readUpTo(max);
  return body;
}

}  // namespace qv::net
