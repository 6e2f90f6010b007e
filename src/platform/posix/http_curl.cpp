// The HTTP transport on libcurl. Each transport keeps a small pool of easy
// handles: a call takes one out under the lock, runs the transfer without the
// lock and puts it back, so calls of one transport reuse its connections and
// several threads can call at once (each on its own handle). curl follows
// no redirect and reads no proxy or roots of its own: the caller's setup
// decides them.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "ascii.h"
#include "mutex.h"
#include "platform_http.h"
#include "text.h"

namespace qv::http {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one transfer collects; owned by the calling thread.
struct Exchange {
  Body* body = nullptr;
  std::optional<Error> bodyError;  // why the body could not be delivered

  std::string answer;
  size_t answerLimit = 0;
  long status = 0;   // of the latest status line seen
  std::string location;  // of the latest header block
  bool headersDone = false;

  // The time rules of an upload (progress callback).
  CallTimer* timer = nullptr;
  std::optional<Error> timedOut;
};

size_t OnRead(char* buf, size_t size, size_t nitems, void* arg) {
  auto* x = static_cast<Exchange*>(arg);
  Result<size_t> got = x->body->Read(buf, size * nitems);
  if (!got) {
    x->bodyError = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

int OnSeek(void* arg, curl_off_t offset, int origin) {
  auto* x = static_cast<Exchange*>(arg);
  // curl rewinds to resend a body (a retry on a reused connection that had
  // gone); only a start-over is possible.
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (!x->body->Rewind()) return CURL_SEEKFUNC_CANTSEEK;
  return CURL_SEEKFUNC_OK;
}

// The upload's time rules (TimeLimits); curl calls it about once a second
// while nothing moves and more often while bytes move.
int OnProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* x = static_cast<Exchange*>(arg);
  auto now = CallTimer::Clock::now();
  int64_t declared = x->body->declared();
  // Once the answer began, its body is bounded like the wait for it.
  bool done = x->headersDone || x->status != 0 || (declared >= 0 && ulnow >= declared);
  if (!x->timer->Expired(now, ulnow, done)) return 0;
  x->timedOut = x->timer->TimedOut(now, ulnow, declared);
  return 1;
}

size_t OnWrite(char* data, size_t size, size_t nmemb, void* arg) {
  auto* x = static_cast<Exchange*>(arg);
  size_t n = size * nmemb;
  size_t room = x->answerLimit - x->answer.size();
  if (n > room) {
    // Keep what fits and stop the transfer: the rest is never read.
    x->answer.append(data, room);
    return 0;
  }
  x->answer.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t nitems, void* arg) {
  auto* x = static_cast<Exchange*>(arg);
  std::string_view line(data, size * nitems);
  constexpr std::string_view kLocation = "location:";
  if (line.starts_with("HTTP/")) {
    x->headersDone = false;
    x->location.clear();
    size_t sp = line.find(' ');
    x->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line == "\r\n" || line == "\n") {
    x->headersDone = x->status >= 200;
  } else if (line.size() > kLocation.size() && EqualFoldAscii(line.substr(0, kLocation.size()), kLocation)) {
    x->location = std::string(TrimSpace(line.substr(kLocation.size())));
  }
  return size * nitems;
}

class CurlTransport : public Transport {
 public:
  explicit CurlTransport(const TransportSetup& setup)
      : limits_(setup.limits), proxy_(setup.proxyUrl), caFile_(setup.roots.file), caDir_(setup.roots.dir) {
    GlobalInit();
  }
  ~CurlTransport() override {
    MutexLock l(mu_);
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  long ConnectionsOpened() const override { return connects_.load(); }
  Result<Answer> Send(const Request& req) override;

 private:
  CURL* Take() EXCLUDES(mu_) {
    {
      MutexLock l(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void Give(CURL* h) EXCLUDES(mu_) {
    MutexLock l(mu_);
    idle_.push_back(h);
  }

  const TimeLimits limits_;
  const std::string proxy_;   // for the server; empty: a direct connection
  const std::string caFile_;  // extra roots' file, else curl's built-in bundle
  const std::string caDir_;   // extra roots' directory, else curl's built-in one
  std::atomic<long> connects_{0};

  Mutex mu_;
  std::vector<CURL*> idle_ GUARDED_BY(mu_);
};

Result<Answer> CurlTransport::Send(const Request& req) {
  constexpr std::string_view kNoMemory = "out of memory while building the request";
  curl_slist* list = nullptr;
  // curl_slist_append gives null (and keeps the list) when memory runs out.
  auto append = [&list](const std::string& line) {
    curl_slist* longer = curl_slist_append(list, line.c_str());
    if (longer != nullptr) list = longer;
    return longer != nullptr;
  };
  for (const auto& [name, value] : req.fields) {
    if (!append(name + ": " + value)) {
      curl_slist_free_all(list);
      return Fail(std::string(kNoMemory));
    }
  }
  // curl's own defaults that a plain client does not send.
  if (!append("Accept:") || !append("Expect:")) {
    curl_slist_free_all(list);
    return Fail(std::string(kNoMemory));
  }

  Exchange x;
  x.body = req.body;
  x.answerLimit = req.answerLimit;
  x.timer = req.timer;
  // An upload is bounded by its progress (OnProgress); any other call by
  // the answer limit as a whole.
  bool upload = req.sendsBody && req.body->declared() != 0;

  CURL* h = Take();
  if (h == nullptr) {  // curl could not make a handle (memory, failed global init)
    curl_slist_free_all(list);
    return Fail(std::string(kNoMemory));
  }
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  std::string methodText(req.method);
  curl_easy_setopt(h, CURLOPT_URL, req.target.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (upload) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  } else {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.answer.count()));
  }
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is the caller's to follow (or not).
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // Our proxy decision, and an empty exception list, so that curl's own
  // reading of the environment never applies.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy_.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  // The proxy's CONNECT reply is not the service's answer: kept from
  // OnHeader, it would pass for a 200 when the transfer fails before the
  // answer, and end the upload's time rules.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Debian's libcurl does not read SSL_CERT_FILE / SSL_CERT_DIR itself; the
  // extra roots replace the built-in bundle or directory, also for an HTTPS
  // proxy.
  if (!caFile_.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, caFile_.c_str());
  }
  if (!caDir_.empty()) {
    curl_easy_setopt(h, CURLOPT_CAPATH, caDir_.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, caDir_.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  if (req.sendsBody) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &x);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, OnSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &x);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body->declared()));
    if (req.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, methodText.c_str());
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, methodText.c_str());
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  long connects = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  connects_ += connects;
  // The handle goes back with its connection but without this call's
  // options, which point at data of this call.
  curl_easy_reset(h);
  Give(h);
  curl_slist_free_all(list);

  // An answer (a redirect's too) arrived when its final header block was
  // read; a failure after that (a cut connection, the limit passing during
  // the body, our own stop at the read limit) only ends the body early.
  bool answered = rc == CURLE_OK || (x.headersDone && !x.bodyError);
  if (!answered) {
    if (x.bodyError) return Fail(*x.bodyError);
    if (x.timedOut) return Fail(*x.timedOut);
    ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kOther;
    return Fail(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)),
                kind);
  }
  if (status == 0) status = x.status;
  return Answer{status, std::move(x.answer), std::move(x.location)};
}

}  // namespace

std::unique_ptr<Transport> NewTransport(const TransportSetup& setup) {
  return std::make_unique<CurlTransport>(setup);
}

}  // namespace qv::http
