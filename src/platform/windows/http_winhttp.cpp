// The HTTP transport on WinHTTP, in asynchronous mode: every step (send,
// write, answer, read) is started and then waited for in short slices on an
// event that the status callback sets, so that the caller's time rules
// (CallTimer) are checked while nothing moves and a call past them is ended by
// closing its request handle — a blocked synchronous WinHTTP call could not be
// ended. One session and one connection handle to the server per transport
// (one per API record) keep the connections for reuse; a request to another
// host gets a connection handle of its own. The system's certificate store
// decides trust. Redirects are not followed: the caller decides. gzip is
// offered and decoded here with zlib, not by WinHTTP's own option, which wine
// ignores: the same bytes go out on every system.
#include "win.h"

#include <winhttp.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "ascii.h"
#include "platform_http.h"

namespace qv::http {

namespace {

using platform::win::narrow;
using platform::win::widen;

// The size of the pieces a request body is sent in and an answer read in.
constexpr size_t kBodyPiece = 64 * 1024;

// One request in flight: what the callback reports for the step waited for.
struct Call {
  HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<long>* connects = nullptr;
  DWORD error = 0;           // of the step, 0 when it succeeded
  DWORD bytes = 0;           // written, available or read by the step
  DWORD secureFlags = 0;     // WINHTTP_CALLBACK_STATUS_FLAG_* of a TLS failure
  ~Call() {
    CloseHandle(done);
    CloseHandle(closed);
  }
};

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                       DWORD length) {
  auto* c = reinterpret_cast<Call*>(context);
  if (c == nullptr) return;
  auto finish = [c](DWORD error, DWORD bytes) {
    c->error = error;
    c->bytes = bytes;
    SetEvent(c->done);
  };
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
      if (c->connects != nullptr) ++*c->connects;
      break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info != nullptr && length >= sizeof(DWORD)) c->secureFlags = *static_cast<DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      finish(0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      finish(0, info != nullptr ? *static_cast<DWORD*>(info) : 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      finish(0, length);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      auto* r = static_cast<WINHTTP_ASYNC_RESULT*>(info);
      finish(r != nullptr && r->dwError != 0 ? r->dwError : ERROR_WINHTTP_INTERNAL_ERROR, 0);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      SetEvent(c->closed);
      break;
    default:
      break;
  }
}

// A WinHTTP failure as the program's error, in the words the Linux client
// uses for the same cases (a refused connection, a time-out, a certificate
// that is not trusted). Wine reports some of them with socket codes.
Error Translate(DWORD e, const Call& c, const Target& t, const CallTimer& timer, int64_t sent,
                int64_t declared) {
  std::string where = t.host + " port " + std::to_string(t.port);
  std::string code = " (WinHTTP error " + std::to_string(e) + ")";
  switch (e) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case WSAECONNREFUSED:
      return Error("Failed to connect to " + where + ": Couldn't connect to server");
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
      return timer.TimedOut(CallTimer::Clock::now(), sent, declared);
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return Error("Could not resolve host: " + t.host);
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: {
      std::string why = "the server's certificate is not trusted";
      if (e == ERROR_WINHTTP_SECURE_CERT_CN_INVALID ||
          (c.secureFlags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)) {
        why = "the server's certificate is for another name";
      } else if (e == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID ||
                 (c.secureFlags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)) {
        why = "the server's certificate has expired or is not yet valid";
      } else if (e == ERROR_WINHTTP_SECURE_CERT_REVOKED ||
                 (c.secureFlags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED)) {
        why = "the server's certificate was revoked";
      }
      return Error("SSL certificate problem: " + why + code);
    }
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return Error("Connection to " + where + " was lost" + code);
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return Error("Invalid answer from " + where + code);
    case ERROR_NOT_ENOUGH_MEMORY:
      return Error("out of memory while building the request");
    default:
      return Error("WinHTTP failed" + code);
  }
}

// An answer body as it arrives, gzip-decoded when it is sent so, kept up to
// the caller's limit.
class AnswerBody {
 public:
  AnswerBody(bool gzip, size_t limit) : gzip_(gzip), limit_(limit) {
    if (gzip_) ok_ = inflateInit2(&z_, 15 + 16) == Z_OK;
  }
  ~AnswerBody() {
    if (gzip_ && ok_) inflateEnd(&z_);
  }
  // False once the limit is reached or the data cannot be decoded.
  bool Add(const char* data, size_t n) {
    if (!gzip_) {
      out_.append(data, std::min(n, limit_ - out_.size()));
      return out_.size() < limit_;
    }
    if (!ok_) return false;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_.avail_in = static_cast<uInt>(n);
    char buf[16384];
    while (z_.avail_in > 0 && out_.size() < limit_) {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t got = sizeof buf - z_.avail_out;
      out_.append(buf, std::min(got, limit_ - out_.size()));
      if (rc == Z_STREAM_END) return false;
      if (rc != Z_OK) {
        ok_ = false;
        return false;
      }
    }
    return out_.size() < limit_;
  }
  std::string Take() { return std::move(out_); }

 private:
  bool gzip_;
  size_t limit_;
  bool ok_ = true;
  z_stream z_{};
  std::string out_;
};

class WinHttpTransport : public Transport {
 public:
  explicit WinHttpTransport(const TransportSetup& setup)
      : limits_(setup.limits), host_(setup.host), port_(setup.port) {
    // WinHTTP takes a named proxy as host:port, without a scheme.
    const std::string& proxy = setup.proxyHostPort;
    std::wstring wproxy = widen(proxy);
    session_ = WinHttpOpen(widen(setup.userAgent).c_str(),
                           proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY
                                         : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                           proxy.empty() ? WINHTTP_NO_PROXY_NAME : wproxy.c_str(),
                           WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (session_ == nullptr) return;
    WinHttpSetStatusCallback(session_, OnStatus,
                             WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                                 WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER |
                                 WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                             0);
    // HTTP/2 where this Windows offers it; older systems refuse the option.
    DWORD h2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
    WinHttpSetOption(session_, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &h2, sizeof h2);
    DWORD tls = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
    tls |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
    if (!WinHttpSetOption(session_, WINHTTP_OPTION_SECURE_PROTOCOLS, &tls, sizeof tls)) {
      tls = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      WinHttpSetOption(session_, WINHTTP_OPTION_SECURE_PROTOCOLS, &tls, sizeof tls);
    }
    if (!host_.empty()) connect_ = connectTo(host_, port_);
  }
  ~WinHttpTransport() override {
    if (connect_ != nullptr) WinHttpCloseHandle(connect_);
    if (session_ != nullptr) WinHttpCloseHandle(session_);
  }

  long ConnectionsOpened() const override { return connects_.load(); }
  Result<Answer> Send(const Request& req) override;

 private:
  HINTERNET connectTo(const std::string& host, int port) const {
    return WinHttpConnect(session_, widen(host).c_str(), static_cast<INTERNET_PORT>(port), 0);
  }

  const TimeLimits limits_;
  const std::string host_;  // the server's
  const int port_;
  HINTERNET session_ = nullptr;
  HINTERNET connect_ = nullptr;  // the server's host and port
  std::atomic<long> connects_{0};
};

// A connection handle for one request to a host other than the server's.
struct OwnConnect {
  HINTERNET h = nullptr;
  ~OwnConnect() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};

// Closes the request handle and frees its call once WinHTTP has let go of it
// (the last callback is HANDLE_CLOSING). A call whose closing never comes is
// left allocated rather than freed under a late callback.
void Finish(HINTERNET request, Call* call) {
  if (request != nullptr) {
    WinHttpCloseHandle(request);
    if (WaitForSingleObject(call->closed, 10000) == WAIT_OBJECT_0) delete call;
  } else {
    delete call;
  }
}

Result<Answer> WinHttpTransport::Send(const Request& req) {
  const Target* t = &req.target;
  if (session_ == nullptr) {
    return Fail("WinHTTP failed (WinHTTP error " + std::to_string(GetLastError()) + ")");
  }
  int64_t declared = req.sendsBody ? req.body->declared() : 0;
  if (declared < 0) return Fail(std::string("a request body of unknown length cannot be sent"));

  CallTimer& deadline = *req.timer;
  OwnConnect own;
  HINTERNET connect = connect_;
  if (!EqualFoldAscii(t->host, host_) || t->port != port_) connect = own.h = connectTo(t->host, t->port);
  auto* call = new Call;
  call->connects = &connects_;
  HINTERNET request = nullptr;
  if (connect != nullptr) {
    request = WinHttpOpenRequest(connect, widen(req.method).c_str(), widen(t->pathAndQuery).c_str(), nullptr,
                                 WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                 t->secure ? WINHTTP_FLAG_SECURE : 0);
  }
  if (request == nullptr) {
    DWORD e = GetLastError();
    Finish(nullptr, call);
    return Fail(Translate(e, Call{}, *t, deadline, 0, declared));
  }
  auto context = reinterpret_cast<DWORD_PTR>(call);
  WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
  // A redirect is the caller's to follow (or not): WinHTTP reports it as the
  // answer.
  DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  int answerMs = static_cast<int>(std::min<int64_t>(limits_.answer.count(), INT32_MAX));
  // WinHTTP's own limits, each at the answer limit: a step that waits that
  // long without a byte is past every rule. The wait for the answer's
  // headers has an option of its own (the receive limit does not cover it).
  WinHttpSetTimeouts(request, answerMs, answerMs, answerMs, answerMs);
  DWORD receiveMs = static_cast<DWORD>(answerMs);
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &receiveMs, sizeof receiveMs);

  std::wstring head;
  bool ownEncoding = false;
  for (const auto& [name, value] : req.fields) {
    head += widen(name) + L": " + widen(value) + L"\r\n";
    ownEncoding = ownEncoding || EqualFoldAscii(name, "Accept-Encoding");
  }
  if (!ownEncoding) head += L"Accept-Encoding: gzip\r\n";

  int64_t sent = 0;
  bool done = false;  // the body is out (or there is none)
  // Waits for the step just started, in slices, checking the time rules.
  auto wait = [&]() -> Result<DWORD> {
    DWORD slice = static_cast<DWORD>(
        std::clamp<int64_t>(std::min(limits_.answer, limits_.window).count() / 4, 10, 1000));
    for (;;) {
      if (WaitForSingleObject(call->done, slice) == WAIT_OBJECT_0) {
        if (call->error != 0) return Fail(Translate(call->error, *call, *t, deadline, sent, declared));
        return call->bytes;
      }
      auto now = CallTimer::Clock::now();
      if (deadline.Expired(now, sent, done)) return Fail(deadline.TimedOut(now, sent, declared));
    }
  };
  auto fail = [&](Error e) -> Result<Answer> {
    Finish(request, call);
    return Fail(std::move(e));
  };

  if (!head.empty() &&
      !WinHttpAddRequestHeaders(request, head.c_str(), static_cast<DWORD>(-1),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return fail(Translate(GetLastError(), *call, *t, deadline, 0, declared));
  }
  // The body's first piece goes as the send's optional data, so that a small
  // body can leave with the head rather than as a second small write that
  // Nagle holds until the head is acknowledged (about 40 ms against a
  // receiver that delays its acknowledgements). It counts toward the
  // declared length once: it is the start of the body, and the rest follows
  // in pieces of the same size, so a large file is never read whole. WinHTTP
  // may keep using the optional data until the answer has come (a resend), so
  // it has a buffer of its own for the whole call.
  std::string opening(kBodyPiece, '\0');
  DWORD first = 0;
  if (req.sendsBody && declared > 0) {
    Result<size_t> n = req.body->Read(opening.data(), opening.size());
    if (!n) return fail(n.error());
    first = static_cast<DWORD>(*n);
  }
  if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                          first > 0 ? opening.data() : WINHTTP_NO_REQUEST_DATA, first,
                          static_cast<DWORD>(declared), context)) {
    return fail(Translate(GetLastError(), *call, *t, deadline, 0, declared));
  }
  if (Result<DWORD> r = wait(); !r) return fail(r.error());
  sent = first;

  // The rest of the body, streamed in pieces of the declared length.
  std::string piece(kBodyPiece, '\0');
  if (req.sendsBody && first > 0) {
    while (req.body->sent() < declared) {
      Result<size_t> n = req.body->Read(piece.data(), piece.size());
      if (!n) return fail(n.error());
      if (*n == 0) break;  // the caller's Body reports a short body itself
      if (!WinHttpWriteData(request, piece.data(), static_cast<DWORD>(*n), nullptr)) {
        return fail(Translate(GetLastError(), *call, *t, deadline, sent, declared));
      }
      if (Result<DWORD> w = wait(); !w) return fail(w.error());
      sent += static_cast<int64_t>(*n);
    }
  }
  done = true;

  if (!WinHttpReceiveResponse(request, nullptr)) {
    return fail(Translate(GetLastError(), *call, *t, deadline, sent, declared));
  }
  if (Result<DWORD> r = wait(); !r) return fail(r.error());

  Answer answer;
  DWORD status = 0, size = sizeof status;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  answer.status = static_cast<long>(status);
  wchar_t encoding[64] = L"";
  DWORD encodingSize = sizeof encoding;
  bool gzip = WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_ENCODING,
                                  WINHTTP_HEADER_NAME_BY_INDEX, encoding, &encodingSize,
                                  WINHTTP_NO_HEADER_INDEX) &&
              EqualFoldAscii(narrow(encoding), "gzip");
  // The Location field of a redirect, as the answer wrote it; one that does
  // not fit 4 KiB is left out, as no service sends such.
  std::wstring location(4096, L'\0');
  DWORD locationSize = static_cast<DWORD>(location.size() * sizeof(wchar_t));
  if (WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, location.data(),
                          &locationSize, WINHTTP_NO_HEADER_INDEX)) {
    location.resize(locationSize / sizeof(wchar_t));
    answer.location = narrow(location);
  }
  // The body, up to the caller's limit; a failure only ends it early, and the
  // rest is not read.
  AnswerBody body(gzip, req.answerLimit);
  for (;;) {
    if (!WinHttpQueryDataAvailable(request, nullptr)) break;
    Result<DWORD> avail = wait();
    if (!avail || *avail == 0) break;
    DWORD want = std::min<DWORD>(*avail, static_cast<DWORD>(piece.size()));
    if (!WinHttpReadData(request, piece.data(), want, nullptr)) break;
    Result<DWORD> got = wait();
    if (!got || *got == 0) break;
    if (!body.Add(piece.data(), std::min<DWORD>(*got, want))) break;
  }
  answer.body = body.Take();
  Finish(request, call);
  return answer;
}

}  // namespace

std::unique_ptr<Transport> NewTransport(const TransportSetup& setup) {
  return std::make_unique<WinHttpTransport>(setup);
}

}  // namespace qv::http
