// net: see net.h for the connection model.
#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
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

int64_t ticks(Deadline d) { return d.time_since_epoch().count(); }
Deadline fromTicks(int64_t t) { return Deadline(Clock::duration(t)); }

// The OpenSSL errors queued on this thread, as one text; clears the queue.
std::string takeSslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(e);
    if (!out.empty()) out += "; ";
    out += reason ? reason : buf;
  }
  return out;
}

// ---- A socket BIO that never raises SIGPIPE -------------------------------
// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a
// connection the peer has reset; this one uses send(MSG_NOSIGNAL).

struct BioState {
  int fd = -1;
  bool eof = false;
  int lastErrno = 0;
};

int bioWrite(BIO* b, const char* data, int len) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(st->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  st->lastErrno = errno;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
  return -1;
}

int bioRead(BIO* b, char* data, int len) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(st->fd, data, static_cast<size_t>(len), 0);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) {
    st->eof = true;
    return 0;
  }
  st->lastErrno = errno;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
  return -1;
}

long bioCtrl(BIO* b, int cmd, long, void*) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return st != nullptr && st->eof ? 1 : 0;
    default:
      return 0;
  }
}

int bioDestroy(BIO* b) {
  delete static_cast<BioState*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  BIO_set_init(b, 0);
  return 1;
}

BIO_METHOD* sendBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qv-socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_destroy(m, bioDestroy);
    return m;
  }();
  return method;
}

bool isIPLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// ---- Name resolution within a time limit -----------------------------------
// getaddrinfo cannot be interrupted, so it runs on a thread of its own; when
// the limit passes first, the caller leaves and the thread frees the result.

struct Lookup {
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  int rc GUARDED_BY(mu) = 0;
  addrinfo* res GUARDED_BY(mu) = nullptr;
  bool abandoned GUARDED_BY(mu) = false;
};

struct AddrInfoFree {
  void operator()(addrinfo* a) const {
    if (a) freeaddrinfo(a);
  }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

Result<AddrList> resolve(const HostPort& hp, const std::string& address, Deadline deadline) {
  auto lk = std::make_shared<Lookup>();
  std::thread([lk, host = hp.host, port = hp.port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    MutexLock l(lk->mu);
    if (lk->abandoned) {
      if (res) freeaddrinfo(res);
      return;
    }
    lk->done = true;
    lk->rc = rc;
    lk->res = res;
    lk->cv.NotifyAll();
  }).detach();

  MutexLock l(lk->mu);
  bool done = lk->cv.WaitUntil(lk->mu, std::stop_token{}, deadline, [&] {
    lk->mu.AssertHeld();
    return lk->done;
  });
  if (!done) {
    lk->abandoned = true;
    return Fail(timeoutError("dial tcp " + address));
  }
  AddrList list(lk->res);
  lk->res = nullptr;
  if (lk->rc != 0) {
    return Fail("dial tcp " + address + ": lookup " + hp.host + ": " + gai_strerror(lk->rc));
  }
  return list;
}

// Waits for a non-blocking connect on fd. Returns 0 or the errno value;
// ETIMEDOUT when the deadline passes.
int awaitConnect(int fd, Deadline deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }
}

void setSocketOptions(int fd) {
  int on = 1;
  int period = static_cast<int>(kKeepAlivePeriod.count());
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

// ---- Addresses ---------------------------------------------------------------

// ---- Conn ---------------------------------------------------------------------

Conn::Conn(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}

Conn::~Conn() {
  {
    MutexLock l(ssl_mu_);
    if (ssl_) SSL_free(ssl_);  // also frees the BIO
    if (ctx_) SSL_CTX_free(ctx_);
    ssl_ = nullptr;
    ctx_ = nullptr;
  }
  ::close(fd_);
  ::close(wakeFd_);
}

Result<std::unique_ptr<Conn>> Conn::Dial(std::string_view address, milliseconds limit) {
  const std::string addr(address);
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(Error::Wrap("dial tcp: ", hp.error()));
  Deadline deadline = Clock::now() + limit;
  auto list = resolve(*hp, addr, deadline);
  if (!list) return Fail(list.error());

  std::string lastError = "no address";
  bool timedOut = false;
  for (addrinfo* ai = list->get(); ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno == EINPROGRESS ? awaitConnect(fd, deadline) : errno;
    }
    if (err != 0) {
      ::close(fd);
      if (err == ETIMEDOUT && Clock::now() >= deadline) {
        timedOut = true;
        break;
      }
      lastError = std::strerror(err);
      continue;
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      int e = errno;
      ::close(fd);
      return Fail(ErrnoError("dial tcp " + addr + ": eventfd", e));
    }
    setSocketOptions(fd);
    return std::unique_ptr<Conn>(new Conn(fd, wake));
  }
  if (timedOut) return Fail(timeoutError("dial tcp " + addr));
  return Fail("dial tcp " + addr + ": connect: " + lastError);
}

void Conn::Close() {
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  // Level-triggered: once written, the eventfd stays readable for every poll.
  [[maybe_unused]] ssize_t w = ::write(wakeFd_, &one, sizeof one);
  ::shutdown(fd_, SHUT_RDWR);
}

Result<> Conn::wait(Want want, const std::atomic<int64_t>& deadline, std::string_view op) {
  for (;;) {
    if (closed_.load()) return Fail(closedError());
    int timeout = -1;
    if (int64_t d = deadline.load(); d != 0) {
      auto left = std::chrono::duration_cast<milliseconds>(fromTicks(d) - Clock::now());
      if (fromTicks(d) <= Clock::now()) return Fail(timeoutError(op));
      // Round up so that a wake-up never comes just before the deadline.
      timeout = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
    }
    pollfd p[2] = {{fd_, static_cast<short>(want == Want::kRead ? POLLIN : POLLOUT), 0},
                   {wakeFd_, POLLIN, 0}};
    int r = ::poll(p, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(std::string(op) + ": poll", errno));
    }
    if (closed_.load() || (p[1].revents & POLLIN)) return Fail(closedError());
    if (r > 0 && p[0].revents != 0) return {};  // ready, or an error the retry reports
  }
}

Result<> Conn::StartTLS(std::string_view serverName, Deadline deadline) {
  std::atomic<int64_t> dl{ticks(deadline)};
  const std::string name(serverName);
  {
    MutexLock l(ssl_mu_);
    if (ssl_) return Fail("tls: already started");
    ERR_clear_error();
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return Fail("tls: " + takeSslErrors());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx_, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // The system's roots always; SSL_CERT_FILE / SSL_CERT_DIR add to them
    // (OpenSSL's own default would use them instead of the system's).
    SSL_CTX_load_verify_file(ctx_, X509_get_default_cert_file());
    SSL_CTX_load_verify_dir(ctx_, X509_get_default_cert_dir());
    const TrustedRoots extra = ExtraTrustedRoots();
    if (!extra.file.empty()) SSL_CTX_load_verify_file(ctx_, extra.file.c_str());
    if (!extra.dir.empty()) SSL_CTX_load_verify_dir(ctx_, extra.dir.c_str());
    ERR_clear_error();  // a missing bundle is not fatal; verification will tell

    ssl_ = SSL_new(ctx_);
    BIO* bio = ssl_ ? BIO_new(sendBioMethod()) : nullptr;
    if (!bio) return Fail("tls: " + takeSslErrors());
    BIO_set_data(bio, new BioState{fd_, false, 0});
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_connect_state(ssl_);
    if (isIPLiteral(name)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, name.c_str());
      SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl_, name.c_str());
    }
  }
  for (;;) {
    int err = 0;
    std::string reason;
    long verify = X509_V_OK;
    {
      MutexLock l(ssl_mu_);
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_);
      if (r == 1) break;
      err = SSL_get_error(ssl_, r);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        reason = takeSslErrors();
        verify = SSL_get_verify_result(ssl_);
        if (err == SSL_ERROR_SYSCALL && reason.empty()) {
          auto* st = static_cast<BioState*>(BIO_get_data(SSL_get_rbio(ssl_)));
          reason = st->lastErrno != 0 ? std::strerror(st->lastErrno) : "connection closed during handshake";
        }
      }
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      auto w = wait(err == SSL_ERROR_WANT_READ ? Want::kRead : Want::kWrite, dl, "tls handshake");
      if (!w) return Fail(w.error());
      continue;
    }
    if (verify != X509_V_OK) {
      return Fail(std::string("tls: certificate verify failed: ") +
                  X509_verify_cert_error_string(verify));
    }
    return Fail("tls: " + (reason.empty() ? std::string("handshake failed") : reason));
  }
  secure_ = true;
  return {};
}

template <typename Call>
Conn::TlsStep Conn::tlsStep(Call call) {
  TlsStep step;
  MutexLock l(ssl_mu_);
  ERR_clear_error();
  const int r = call(ssl_);
  if (r > 0) {
    step.moved = r;
    return step;
  }
  step.err = SSL_get_error(ssl_, r);
  if (step.err == SSL_ERROR_SSL) step.reason = takeSslErrors();
  if (step.err == SSL_ERROR_SYSCALL) {
    // One socket BIO serves both directions (SSL_set_bio with the same BIO).
    step.sysErrno = static_cast<BioState*>(BIO_get_data(SSL_get_rbio(ssl_)))->lastErrno;
  }
  return step;
}

Result<size_t> Conn::Read(char* buf, size_t n) {
  for (;;) {
    if (closed_.load()) return Fail(closedError());
    if (!secure_) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) return Fail(eofError());
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrnoError("read", errno));
      auto w = wait(Want::kRead, readDeadline_, "read");
      if (!w) return Fail(w.error());
      continue;
    }
    const TlsStep step = tlsStep([&](SSL* ssl) {
      return SSL_read(ssl, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    });
    if (step.moved > 0) return static_cast<size_t>(step.moved);
    const int err = step.err;
    const std::string& reason = step.reason;
    const int sysErrno = step.sysErrno;
    switch (err) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE: {
        auto w = wait(err == SSL_ERROR_WANT_READ ? Want::kRead : Want::kWrite, readDeadline_, "read");
        if (!w) return Fail(w.error());
        continue;
      }
      case SSL_ERROR_ZERO_RETURN:
        return Fail(eofError());
      case SSL_ERROR_SYSCALL:
        if (closed_.load()) return Fail(closedError());
        if (sysErrno == 0) return Fail(eofError());
        return Fail(ErrnoError("read", sysErrno));
      default:
        if (closed_.load()) return Fail(closedError());
        return Fail("read: tls: " + (reason.empty() ? std::string("error") : reason));
    }
  }
}

Result<> Conn::Write(std::string_view data) {
  while (!data.empty()) {
    if (closed_.load()) return Fail(closedError());
    if (!secure_) {
      ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (r >= 0) {
        data.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrnoError("write", errno));
      auto w = wait(Want::kWrite, writeDeadline_, "write");
      if (!w) return Fail(w.error());
      continue;
    }
    const TlsStep step = tlsStep([&](SSL* ssl) {
      return SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
    });
    if (step.moved > 0) {
      data.remove_prefix(static_cast<size_t>(step.moved));
      continue;
    }
    const int err = step.err;
    const std::string& reason = step.reason;
    const int sysErrno = step.sysErrno;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      auto w = wait(err == SSL_ERROR_WANT_READ ? Want::kRead : Want::kWrite, writeDeadline_, "write");
      if (!w) return Fail(w.error());
      continue;
    }
    if (closed_.load()) return Fail(closedError());
    if (err == SSL_ERROR_SYSCALL) return Fail(ErrnoError("write", sysErrno != 0 ? sysErrno : EPIPE));
    return Fail("write: tls: " + (reason.empty() ? std::string("error") : reason));
  }
  return {};
}

// ---- BufReader ------------------------------------------------------------------

Result<> BufReader::fill() {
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
  if (n == 0) return size_t{0};
  if (start_ == end_) {
    if (n >= buf_.size()) return src_.Read(dst, n);  // large reads bypass the buffer
    auto f = fill();
    if (!f) return Fail(f.error());
  }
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
    if (line.size() + take > max) return Fail("line too long");
    line.append(avail.substr(0, take));
    if (nl != std::string_view::npos) {
      start_ += nl + 1;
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
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return "";
}

Result<HttpAnswer> ReadHttpAnswer(BufReader& br) {
  constexpr size_t kMaxHeaderBytes = 64 * 1024;
  auto status = br.ReadLine(kMaxHeaderBytes);
  if (!status) {
    if (status.error().text() == "line too long") return Fail("HTTP response headers too large");
    return Fail(status.error());
  }
  // "HTTP/1.1 101 Switching Protocols"; the reason phrase may be missing.
  std::string_view line = *status;
  HttpAnswer ans;
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ' ||
      (line.size() > 12 && line[12] != ' ')) {
    return Fail("malformed HTTP response \"" + std::string(line.substr(0, 100)) + "\"");
  }
  std::string_view code = line.substr(9, 3);
  auto [p, ec] = std::from_chars(code.data(), code.data() + 3, ans.status);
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
    used += h->size() + 2;
    if (used > kMaxHeaderBytes) return Fail("HTTP response headers too large");
    if (h->empty()) return ans;
    if ((h->front() == ' ' || h->front() == '\t') && !ans.headers.empty()) {
      auto& v = ans.headers.back().second;  // an obsolete folded continuation
      v += ' ';
      v += TrimSpace(*h);
      continue;
    }
    size_t colon = h->find(':');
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
  if (te.find("chunked") != std::string::npos) {
    while (body.size() < max) {
      auto sizeLine = br.ReadLine(4096);
      if (!sizeLine) break;
      std::string_view s = TrimSpace(std::string_view(*sizeLine).substr(0, sizeLine->find(';')));
      uint64_t size = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), size, 16);
      if (s.empty() || ec != std::errc() || p != s.data() + s.size() || size == 0) break;
      size_t want = static_cast<size_t>(std::min<uint64_t>(size, max - body.size()));
      if (!readUpTo(want) || want < size) break;
      auto crlf = br.ReadLine(2);
      if (!crlf || !crlf->empty()) break;
    }
    return body;
  }
  std::string cl = answer.Header("Content-Length");
  if (!cl.empty()) {
    uint64_t len = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), len);
    if (ec != std::errc() || p != cl.data() + cl.size()) return body;
    readUpTo(static_cast<size_t>(std::min<uint64_t>(len, max)));
    return body;
  }
  readUpTo(max);
  return body;
}

}  // namespace qv::net
