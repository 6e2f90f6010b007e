// The service client's request frame, its rules (URL check, proxy, roots,
// redirects, time rules, read limit) and answer classification. The bytes
// travel through the platform's transport (platform_http.h), one per record.
#include "api.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "app.h"
#include "ascii.h"
#include "content_type.h"
#include "fs.h"
#include "json.h"
#include "proxy.h"
#include "url.h"

namespace qv {

namespace {

constexpr std::string_view kUnreachable = "no internet or Quorvex could not be reached: ";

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

namespace {

// A body of a declared length as the transport reads it: fails the call when
// the source delivers fewer or more bytes than declared (a file that changed
// since its size was read).
class SizedBody final : public http::Body {
 public:
  // declared: the content length sent, -1 when the source decides (chunked).
  SizedBody(BodySource* source, int64_t declared) : source_(source), declared_(declared) {}
  Result<size_t> Read(char* buf, size_t n) override;
  bool Rewind() override;
  int64_t declared() const override { return declared_; }
  int64_t sent() const override { return sent_; }

 private:
  BodySource* source_;
  int64_t declared_;
  int64_t sent_ = 0;
};

Result<size_t> SizedBody::Read(char* buf, size_t n) {
  if (source_ == nullptr) return size_t{0};
  if (declared_ >= 0) {
    int64_t left = declared_ - sent_;
    if (left <= 0) return size_t{0};
    n = std::min<size_t>(n, static_cast<size_t>(left));
  }
  Result<size_t> got = source_->Read(buf, n);
  if (!got) return got;
  sent_ += static_cast<int64_t>(*got);
  if (declared_ >= 0) {
    // The body must deliver exactly the declared length: a file that shrank
    // or grew since its size was read fails the upload, as a local failure.
    auto changed = [] {
      return Fail(Error("the file changed while it was being sent", ErrorKind::kFileChanged));
    };
    if (*got == 0) return changed();
    if (sent_ == declared_) {
      char extra;
      Result<size_t> more = source_->Read(&extra, 1);
      if (more && *more > 0) return changed();
    }
  }
  return *got;
}

bool SizedBody::Rewind() {
  if (source_ != nullptr && sent_ > 0 && !source_->Rewind()) return false;
  sent_ = 0;
  return true;
}

// The time rules of http::TimeLimits over one request, fed with its body's
// progress.
class Deadline final : public http::CallTimer {
 public:
  Deadline(const http::TimeLimits& limits, Clock::time_point start) : limits_(limits), start_(start) {}
  bool Expired(Clock::time_point now, int64_t sent, bool done) override;
  // "Operation timed out after N milliseconds with S out of D bytes sent"
  // (with a body; else "with 0 bytes received", as libcurl words it).
  Error TimedOut(Clock::time_point now, int64_t sent, int64_t declared) const override;

 private:
  http::TimeLimits limits_;
  Clock::time_point start_;
  std::optional<Clock::time_point> done_;
  std::deque<std::pair<Clock::time_point, int64_t>> sentAt_;  // the last window
};

bool Deadline::Expired(Clock::time_point now, int64_t sent, bool done) {
  if (done && !done_) done_ = now;
  sentAt_.emplace_back(now, sent);
  // Keep one sample at or before the window's start.
  while (sentAt_.size() > 1 && sentAt_[1].first <= now - limits_.window) sentAt_.pop_front();
  if (now - start_ <= limits_.answer) return false;
  // The answer is due within the limit of the body's end.
  if (done_) return now - *done_ > limits_.answer;
  // A body still going out must keep the floor rate over the window (or what
  // there is of it yet).
  int64_t moved = sent - sentAt_.front().second;
  auto span = std::chrono::duration_cast<std::chrono::milliseconds>(now - sentAt_.front().first);
  return moved * 1000 < limits_.floorBytesPerSecond * std::max<int64_t>(span.count(), 1);
}

Error Deadline::TimedOut(Clock::time_point now, int64_t sent, int64_t declared) const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
  std::string what = declared > 0 ? std::to_string(sent) + " out of " +
                                        std::to_string(declared) + " bytes sent"
                                  : "0 bytes received";
  return Error("Operation timed out after " + std::to_string(ms) + " milliseconds with " + what,
               ErrorKind::kTimeout);
}

constexpr int kMaxRedirects = 10;

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a request goes: the URL as read, and as the transport takes it.
struct Destination {
  URL url;
  http::Target target;
};

// The destination of url when it is one the client sends to: an http or
// https URL with a host, a port up to 65535 and no blank. Errors: "parse
// \"<url>\": <reason>"; nothing is sent.
Result<Destination> destinationOf(std::string_view url) {
  Result<URL> u = ParseURL(url);
  if (!u) return Fail(u.error());
  auto fail = [&](std::string_view why) {
    return Fail("parse \"" + std::string(url) + "\": " + std::string(why));
  };
  if (u->scheme != "http" && u->scheme != "https") {
    return fail("unsupported protocol scheme \"" + u->scheme + "\"");
  }
  const std::string port = u->port.empty() ? DefaultPort(u->scheme) : u->port;
  if (port.size() > 5 || std::stoi(port) > 65535) return fail("invalid port \":" + u->port + "\" after host");
  if (url.find(' ') != std::string_view::npos) return fail("invalid character in URL");
  http::Target t;
  t.url = std::string(url.substr(0, url.find('#')));
  t.secure = u->scheme == "https";
  t.host = u->host;
  t.port = std::stoi(port);
  t.pathAndQuery = u->path.empty() ? "/" : u->path;
  if (!u->query.empty()) t.pathAndQuery += "?" + u->query;
  return Destination{std::move(*u), std::move(t)};
}

// What a transport for server is built with: the proxy and the extra roots
// as the environment and the system name them now.
http::TransportSetup setupFor(const std::string& server, const http::TimeLimits& limits) {
  http::TransportSetup setup;
  if (Result<URL> u = ParseURL(server + "/")) {
    setup.host = u->host;
    const std::string port = u->port.empty() ? DefaultPort(u->scheme) : u->port;
    if (port.size() <= 5) setup.port = std::stoi(port);
  }
  if (std::string proxy = ProxyForUrl(server + "/"); !proxy.empty()) {
    if (Result<URL> p = ParseURL(proxy)) {
      setup.proxyUrl = proxy;
      setup.proxyHostPort = p->hostPort;
    }
  }
  setup.roots = ExtraTrustedRoots();
  setup.userAgent = std::string(UserAgent);
  setup.limits = limits;
  return setup;
}

}  // namespace

API::API(std::string server, std::string token, const http::TimeLimits& limits)
    : Server(std::move(server)), Token(std::move(token)),
      limits_(limits), http_(http::NewTransport(setupFor(Server, limits))) {}

API::~API() = default;

long API::ConnectionsOpened() const { return http_->ConnectionsOpened(); }

Result<> API::doHeaders(std::string_view method, std::string_view path, BodySource* body,
                        int64_t contentLength, const Headers& headers, const Decoder& out) const {
  std::string url = Server;
  url.append(path);
  // Checked first so that a bad server setting sends nothing.
  Result<Destination> dest = destinationOf(url);
  if (!dest) return Fail(dest.error());
  const URL origin = dest->url;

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
  for (const auto& [name, value] : fields) {
    // A line break in a value would start a header of its own.
    if (!ValidHeaderValue(value)) {
      return Fail("invalid header field value for \"" + name + "\"");
    }
  }

  int64_t declared = -1;
  if (contentLength >= 0) {
    declared = contentLength;
  } else if (body != nullptr) {
    declared = body->Size();
  }
  // Without a body, PUT and POST still declare a length of 0.
  bool sendsBody = body != nullptr || method == "PUT" || method == "POST" || method == "PATCH";
  if (body == nullptr && sendsBody && declared < 0) declared = 0;
  SizedBody sized(body, declared);

  // The request, then each redirect's, up to kMaxRedirects of them.
  std::string_view currentMethod = method;
  Result<http::Answer> answer;
  for (int hop = 0;; ++hop) {
    Deadline deadline(limits_, Deadline::Clock::now());
    answer = http_->Send(http::Request{.method = currentMethod, .target = dest->target, .fields = fields,
                                       .body = &sized, .sendsBody = sendsBody,
                                       .answerLimit = kAnswerReadLimit, .timer = &deadline});
    if (!answer || !isRedirect(answer->status) || answer->location.empty()) break;
    auto unreachable = [](std::string why) {
      return Fail(Error::Wrap(std::string(kUnreachable), Error(std::move(why))));
    };
    if (hop == kMaxRedirects) {
      return unreachable("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
    }
    std::string next = ResolveReference(dest->url, answer->location);
    Result<Destination> nextDest = destinationOf(next);
    if (!nextDest) return unreachable("redirect to " + next + ": " + nextDest.error().text());
    // 303 asks for a GET (HEAD stays HEAD); 301 and 302 turn a POST into one,
    // as browsers do. The others keep the method and send the body again.
    const bool toGet = (answer->status == 303 && currentMethod != "HEAD") ||
                       ((answer->status == 301 || answer->status == 302) && currentMethod == "POST");
    if (toGet) {
      currentMethod = "GET";
      sendsBody = false;
    } else if (sendsBody && !sized.Rewind()) {
      return unreachable("the request body cannot be sent again for a redirect");
    }
    // The token stays with the request's own origin; once off, it stays off.
    if (!SameOrigin(origin, nextDest->url)) {
      std::erase_if(fields, [](const auto& f) { return EqualFoldAscii(f.first, "Authorization"); });
    }
    dest = std::move(nextDest);
  }
  if (!answer) {
    // The file, not the network, is at fault: no "no internet" in front.
    if (answer.error().Is(ErrorKind::kFileChanged)) return Fail(std::move(answer.error()));
    return Fail(Error::Wrap(std::string(kUnreachable), std::move(answer.error())));
  }
  long status = answer->status;

  if (status < 300) {
    if (out) return out(answer->body);
    return {};
  }
  ApiError api;
  api.Status = status;
  if (Result<nlohmann::json> doc = json::Parse(answer->body)) {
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
  http::TimeLimits limits;
  limits.answer = limit;
  return NewAPI(server, token, limits);
}

std::shared_ptr<API> NewAPI(std::string_view server, std::string_view token,
                            const http::TimeLimits& limits) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return std::make_shared<API>(std::string(server), std::string(token), limits);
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
