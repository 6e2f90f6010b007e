// The service client on libcurl. Each API record keeps a small pool of easy
// handles: a call takes one out under the lock, runs the transfer without the
// lock and puts it back, so calls of one record reuse its connections and
// several threads can call at once (each on its own handle).
#include "api.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "app.h"
#include "ascii.h"
#include "content_type.h"
#include "json.h"
#include "mutex.h"
#include "platform_fs.h"
#include "proxy.h"
#include "url.h"

namespace qv {

namespace {

constexpr std::string_view kUnreachable = "no internet or Quorvex could not be reached: ";

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one transfer collects; owned by the calling thread.
struct Exchange {
  BodySource* body = nullptr;
  int64_t declared = -1;  // the content length sent, -1 when chunked
  int64_t sent = 0;
  std::optional<Error> bodyError;  // why the body could not be delivered

  std::string answer;
  long status = 0;   // of the latest status line seen
  bool headersDone = false;
};

size_t OnRead(char* buf, size_t size, size_t nitems, void* arg) {
  auto* x = static_cast<Exchange*>(arg);
  size_t n = size * nitems;
  if (x->body == nullptr) return 0;
  if (x->declared >= 0) {
    int64_t left = x->declared - x->sent;
    if (left <= 0) return 0;
    n = std::min<size_t>(n, static_cast<size_t>(left));
  }
  Result<size_t> got = x->body->Read(buf, n);
  if (!got) {
    x->bodyError = got.error();
    return CURL_READFUNC_ABORT;
  }
  x->sent += static_cast<int64_t>(*got);
  if (x->declared >= 0) {
    // The body must deliver exactly the declared length: a file that shrank
    // or grew since its size was read fails the upload, as a local failure.
    auto changed = [&] {
      x->bodyError = Error("the file changed while it was being sent", ErrorKind::kFileChanged);
      return CURL_READFUNC_ABORT;
    };
    if (*got == 0) return changed();
    if (x->sent == x->declared) {
      char extra;
      Result<size_t> more = x->body->Read(&extra, 1);
      if (more && *more > 0) return changed();
    }
  }
  return *got;
}

int OnSeek(void* arg, curl_off_t offset, int origin) {
  auto* x = static_cast<Exchange*>(arg);
  // curl rewinds to resend a body (a retry on a reused connection that had
  // gone, a redirect that keeps the method); only a start-over is possible.
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (x->body != nullptr && x->sent > 0 && !x->body->Rewind()) return CURL_SEEKFUNC_CANTSEEK;
  x->sent = 0;
  return CURL_SEEKFUNC_OK;
}

size_t OnWrite(char* data, size_t size, size_t nmemb, void* arg) {
  auto* x = static_cast<Exchange*>(arg);
  size_t n = size * nmemb;
  size_t room = kAnswerReadLimit - x->answer.size();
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
  if (line.starts_with("HTTP/")) {
    x->headersDone = false;
    size_t sp = line.find(' ');
    x->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line == "\r\n" || line == "\n") {
    x->headersDone = x->status >= 200;
  }
  return size * nitems;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool ValidHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// A file as a request body. Rewinding opens the file again, since a
// retransmission must start from its first byte.
class FileBody : public BodySource {
 public:
  explicit FileBody(fs::InputFile& file) : file_(&file) {}
  Result<size_t> Read(char* buf, size_t n) override { return current().Read(buf, n); }
  bool Rewind() override {
    Result<fs::InputFile> again = fs::InputFile::Open(file_->path());
    if (!again) return false;
    reopened_.emplace(std::move(*again));
    return true;
  }

 private:
  fs::InputFile& current() { return reopened_ ? *reopened_ : *file_; }
  fs::InputFile* file_;
  std::optional<fs::InputFile> reopened_;
};

// An open file as a request body; rewinding goes back to its first byte, so
// that a body sent again is read from the same file, never from whatever its
// path names by then.
class OpenFileBody : public BodySource {
 public:
  explicit OpenFileBody(fs::InputFile& file) : file_(file) {}
  Result<size_t> Read(char* buf, size_t n) override { return file_.Read(buf, n); }
  bool Rewind() override { return file_.Rewind().has_value(); }

 private:
  fs::InputFile& file_;
};

Result<> DecodeWith(std::string_view body, const std::function<void(json::ObjectReader&)>& fill) {
  Result<nlohmann::json> doc = json::Parse(body);
  if (!doc) return Fail(doc.error());
  // A JSON null leaves every field empty, as a missing member does.
  if (doc->is_null()) return {};
  json::ObjectReader r(*doc);
  fill(r);
  if (!r.ok()) return Fail(r.error());
  return {};
}

}  // namespace

Result<size_t> MemoryBody::Read(char* buf, size_t n) {
  size_t k = std::min(n, bytes_.size() - pos_);
  std::memcpy(buf, bytes_.data() + pos_, k);
  pos_ += k;
  return k;
}

bool MemoryBody::Rewind() {
  pos_ = 0;
  return true;
}

struct API::Impl {
  std::chrono::milliseconds limit;
  std::string proxy;   // for Server; empty: a direct connection
  TrustedRoots roots;  // each empty: curl's built-in bundle or directory
  std::atomic<long> connects{0};

  Mutex mu;
  std::vector<CURL*> idle GUARDED_BY(mu);

  CURL* Take() EXCLUDES(mu) {
    {
      MutexLock l(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void Give(CURL* h) EXCLUDES(mu) {
    MutexLock l(mu);
    idle.push_back(h);
  }
  ~Impl() {
    MutexLock l(mu);
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
};

API::API(std::string server, std::string token, std::chrono::milliseconds limit)
    : Server(std::move(server)), Token(std::move(token)), impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->limit = limit;
  // Proxy selection error counts as no proxy.
  impl_->proxy = ProxyFor(Server + "/", ProxyEnvFromProcess()).value_or("");
  impl_->roots = ExtraTrustedRoots();
}

API::~API() = default;

long API::ConnectionsOpened() const { return impl_->connects.load(); }

Result<> API::doHeaders(std::string_view method, std::string_view path, BodySource* body,
                        int64_t contentLength, const Headers& headers, const Decoder& out) const {
  std::string url = Server;
  url.append(path);
  {
    // Built first so that a bad server setting sends nothing.
    CURLU* u = curl_url();
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    curl_url_cleanup(u);
    if (uc != CURLUE_OK) {
      return Fail("parse \"" + url + "\": " + curl_url_strerror(uc));
    }
  }

  // The caller's entries, then the frame's own, which replace a caller's
  // entry of the same name.
  std::vector<std::pair<std::string, std::string>> fields;
  auto set = [&](std::string_view name, std::string_view value) {
    for (auto& f : fields) {
      if (EqualFoldAscii(f.first, name)) {
        f.second = value;
        return;
      }
    }
    fields.emplace_back(name, value);
  };
  for (const auto& [name, value] : headers) {
    if (!value.empty()) set(name, value);
  }
  if (!Token.empty()) set("Authorization", "Bearer " + Token);
  set("X-App-Version", AppVersion);
  set("User-Agent", UserAgent);
  curl_slist* list = nullptr;
  // curl_slist_append gives null (and keeps the list) when memory runs out.
  auto append = [&list](const std::string& line) {
    curl_slist* longer = curl_slist_append(list, line.c_str());
    if (longer != nullptr) list = longer;
    return longer != nullptr;
  };
  constexpr std::string_view kNoMemory = "out of memory while building the request";
  for (const auto& [name, value] : fields) {
    // A line break in a value would start a header of its own.
    if (!ValidHeaderValue(value)) {
      curl_slist_free_all(list);
      return Fail("invalid header field value for \"" + name + "\"");
    }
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
  x.body = body;
  if (contentLength >= 0) {
    x.declared = contentLength;
  } else if (body != nullptr) {
    x.declared = body->Size();
  }
  // Without a body, PUT and POST still declare a length of 0.
  bool sendsBody = body != nullptr || method == "PUT" || method == "POST" || method == "PATCH";
  if (body == nullptr && sendsBody && x.declared < 0) x.declared = 0;

  CURL* h = impl_->Take();
  if (h == nullptr) {  // curl could not make a handle (memory, failed global init)
    curl_slist_free_all(list);
    return Fail(std::string(kNoMemory));
  }
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  std::string methodText(method);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->limit.count()));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // Our proxy decision, and an empty exception list, so that curl's own
  // reading of the environment never applies.
  curl_easy_setopt(h, CURLOPT_PROXY, impl_->proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  // Debian's libcurl does not read SSL_CERT_FILE / SSL_CERT_DIR itself; they
  // replace the built-in bundle or directory, also for an HTTPS proxy.
  if (const std::string& file = impl_->roots.file; !file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, file.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, file.c_str());
  }
  if (const std::string& dir = impl_->roots.dir; !dir.empty()) {
    curl_easy_setopt(h, CURLOPT_CAPATH, dir.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, dir.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  if (sendsBody) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &x);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, OnSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &x);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(x.declared));
    if (method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, methodText.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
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
  impl_->connects += connects;
  // The handle goes back with its connection but without this call's
  // options, which point at data of this call.
  curl_easy_reset(h);
  impl_->Give(h);
  curl_slist_free_all(list);

  // An answer arrived when its final header block was read; a failure after
  // that (a cut connection, the limit passing during the body, our own stop
  // at the read limit) only ends the body early.
  bool answered = rc == CURLE_OK || (x.headersDone && !IsRedirect(x.status) && !x.bodyError);
  if (!answered) {
    // The file, not the network, is at fault: no "no internet" in front.
    if (x.bodyError && x.bodyError->Is(ErrorKind::kFileChanged)) return Fail(*x.bodyError);
    Error inner = x.bodyError ? *x.bodyError
                              : Error(errbuf[0] != '\0' ? std::string(errbuf)
                                                        : std::string(curl_easy_strerror(rc)));
    return Fail(Error::Wrap(std::string(kUnreachable), std::move(inner)));
  }
  if (status == 0) status = x.status;

  if (status < 300) {
    if (out) return out(x.answer);
    return {};
  }
  ApiError api;
  api.Status = status;
  if (Result<nlohmann::json> doc = json::Parse(x.answer)) {
    json::ObjectReader r(*doc);
    r.String("error", api.Msg);
    r.String("code", api.Code);
  }
  if (api.Msg.empty()) api.Msg = "Quorvex answered " + std::to_string(status);
  return Fail(Error::Api(std::move(api)));
}

Result<> API::doSized(std::string_view method, std::string_view path, BodySource* body,
                      int64_t contentLength, std::string_view contentType,
                      const Decoder& out) const {
  return doHeaders(method, path, body, contentLength, {{"Content-Type", std::string(contentType)}},
                   out);
}

Result<> API::doPlain(std::string_view method, std::string_view path, BodySource* body,
                      std::string_view contentType, const Decoder& out) const {
  return doSized(method, path, body, -1, contentType, out);
}

Result<> API::jsonCall(std::string_view method, std::string_view path, std::string_view inJson,
                       const Decoder& out) const {
  MemoryBody body(inJson);
  return doPlain(method, path, &body, "application/json", out);
}

Result<PairResult> API::Pair(std::string_view code, std::string_view name) const {
  PairResult res;
  Result<> r = jsonCall("POST", "/api/sync/pair", EncodePair(code, name),
                        [&res](std::string_view body) {
                          return DecodeWith(body, [&res](json::ObjectReader& rd) {
                            rd.String("token", res.Token);
                            rd.String("business", res.Business);
                            rd.StringList("extensions", res.Extensions);
                          });
                        });
  if (!r) return Fail(r.error());
  return res;
}

Result<qv::Status> API::Status() const {
  qv::Status st;
  Result<> r = doPlain("GET", "/api/sync/status", nullptr, "", [&st](std::string_view body) {
    return DecodeWith(body, [&st](json::ObjectReader& rd) {
      rd.String("business", st.Business);
      rd.String("device", st.Device);
      rd.Int("used_bytes", st.UsedBytes);
      rd.Int("files", st.Files);
      rd.Int("limit_gb", st.LimitGB);
      rd.StringList("extensions", st.Exts);
      rd.String("latest", st.Latest);
      rd.String("mode", st.Mode);
      rd.String("support_phone", st.SupportPhone);
      rd.String("support_phone_link", st.SupportPhoneLink);
      rd.String("support_email", st.SupportEmail);
      rd.String("support_site", st.SupportSite);
    });
  });
  if (!r) return Fail(r.error());
  return st;
}

Result<> API::Put(std::string_view folder, std::string_view rel) const {
  Result<fs::InputFile> file = fs::InputFile::Open(localPath(folder, rel));
  if (!file) return Fail(file.error());
  Result<fs::FileInfo> info = file->Stat();
  if (!info) return Fail(info.error());
  FileBody body(*file);
  return doSized("PUT", "/api/sync/file?path=" + QueryEscape(rel), &body, info->size,
                 contentTypeFor(rel), nullptr);
}

Result<> API::PutStub(std::string_view folder, std::string_view rel) const {
  Result<fs::FileInfo> info = fs::statPath(localPath(folder, rel));
  if (!info) return Fail(info.error());
  return doHeaders("PUT", "/api/sync/file?path=" + QueryEscape(rel), nullptr, 0,
                   {{"X-Quorvex-Stub", std::to_string(info->size)}}, nullptr);
}

Result<> API::PutFetched(std::string_view rid, fs::InputFile& file) const {
  Result<fs::FileInfo> info = file.Stat();
  if (!info) return Fail(info.error());
  if (Result<> start = file.Rewind(); !start) return Fail(start.error());
  OpenFileBody body(file);
  return doSized("PUT", "/api/sync/fetched?rid=" + QueryEscape(rid), &body, info->size,
                 "application/octet-stream", nullptr);
}

Result<> API::Delete(std::string_view rel) const {
  Result<> r = doPlain("DELETE", "/api/sync/file?path=" + QueryEscape(rel), nullptr, "", nullptr);
  if (!r) {
    // The service not holding the path is what a removal wants.
    const ApiError* api = FindApiError(r.error());
    if (api != nullptr && api->Status == 404) return {};
  }
  return r;
}

Result<> API::Commit(const qv::Commit& c) const {
  return jsonCall("POST", "/api/sync/commit", EncodeCommit(c), nullptr);
}

std::shared_ptr<API> NewAPI(std::string_view server, std::string_view token,
                            std::chrono::milliseconds limit) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return std::make_shared<API>(std::string(server), std::string(token), limit);
}

std::string EncodePair(std::string_view code, std::string_view name) {
  json::Writer w;
  w.BeginObject()
      .Key("code").String(code)
      .Key("name").String(name)
      .Key("version").String(AppVersion)
      .EndObject();
  return w.Take();
}

std::string EncodeCommit(const qv::Commit& c) {
  json::Writer w;
  w.BeginObject();
  w.Key("paths").StringListOrNull(c.Paths);
  w.Key("uploaded").Int(c.Uploaded);
  w.Key("deleted").Int(c.Deleted);
  w.Key("files").Int(c.Files);
  w.Key("folder").String(c.Folder);
  w.Key("error");
  if (c.Error) {
    w.String(*c.Error);
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

std::string contentTypeFor(std::string_view name) {
  std::string_view base = name.substr(name.find_last_of('/') + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string type = contentTypeByExtension(ToLowerAscii(base.substr(dot)));
    if (!type.empty()) return type;
  }
  return "application/octet-stream";
}

std::string localPath(std::string_view folder, std::string_view rel) {
  std::string native(rel);
  std::replace(native.begin(), native.end(), '/', fs::separator());
  return fs::joinClean(folder, native);
}

}  // namespace qv
