// api: the client of the service's HTTP API under /api/sync/ — the request
// frame shared by every call (doHeaders and its forms doSized, doPlain,
// jsonCall), the typed service error (ApiError in errors.h, found through any
// wrapping) and the sync endpoints with their records.
//
// Every rule about what is sent, where and with which token is here: the URL
// check, the proxy that ProxyForUrl names when the record is built, the
// extra trusted roots, the redirects (followed here, at most 10; the token
// goes only to the request's own origin), the time rules of http::TimeLimits
// (300 s for an answer, longer for an upload that keeps moving) and the 1 MiB
// read limit of an answer. The bytes travel through the platform's HTTP
// transport (platform_http.h: libcurl on Linux, WinHTTP on Windows), one per
// API record, so that the calls of one record reuse its connections, with
// HTTP/2 when offered over TLS, gzip and streamed uploads.
//
// Thread rule: an API record is read-only once built; any number of threads
// may call its operations at once (the live line's delivery tasks share one).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "platform_http.h"

namespace qv::fs {
class InputFile;
}  // namespace qv::fs

namespace qv {

// The most bytes of an answer's body that are read; the rest is not.
inline constexpr size_t kAnswerReadLimit = 1'048'576;

// A request body delivered in pieces (a file, or bytes in memory).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to n bytes into buf; 0 at the end. Errors: the source's own.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // The exact number of bytes the body delivers when known in advance (an
  // in-memory body), else -1. Used when the caller declares no length.
  virtual int64_t Size() const { return -1; }
  // Starts the body over from its first byte, for a resend; false when it
  // cannot.
  virtual bool Rewind() { return false; }
};

// The answer of pairing.
struct PairResult {
  std::string Token;                    // "token"
  std::string Business;                 // "business"
  std::vector<std::string> Extensions;  // "extensions"
};

// The answer of the status call.
struct Status {
  std::string Business;          // "business"
  std::string Device;            // "device"
  int64_t UsedBytes = 0;         // "used_bytes"
  int64_t Files = 0;             // "files"
  int64_t LimitGB = 0;           // "limit_gb"
  std::vector<std::string> Exts; // "extensions"
  std::string Latest;            // "latest"
  std::string Mode;              // "mode", as sent
  std::string SupportPhone;      // "support_phone"
  std::string SupportPhoneLink;  // "support_phone_link"
  std::string SupportEmail;      // "support_email"
  std::string SupportSite;       // "support_site"
};

// The body of the commit call.
struct Commit {
  std::vector<std::string> Paths;  // "paths": null when empty
  int64_t Uploaded = 0;            // "uploaded"
  int64_t Deleted = 0;             // "deleted"
  int64_t Files = 0;               // "files"
  std::string Folder;              // "folder"
  std::optional<std::string> Error;  // "error": null when none
};

// The exact JSON texts of the request bodies (compact form).
std::string EncodePair(std::string_view code, std::string_view name);
std::string EncodeCommit(const Commit& c);

// The content type for a relative path or file name by its extension: the
// system's registered types first, then the built-in entries, else
// "application/octet-stream".
std::string contentTypeFor(std::string_view name);

// A body of bytes in memory, which must outlive the call.
class MemoryBody : public BodySource {
 public:
  explicit MemoryBody(std::string_view bytes) : bytes_(bytes) {}
  Result<size_t> Read(char* buf, size_t n) override;
  int64_t Size() const override { return static_cast<int64_t>(bytes_.size()); }
  bool Rewind() override;

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

// Decodes the bytes of a success answer into the caller's record; the JSON
// reader's error on failure.
using Decoder = std::function<Result<>(std::string_view body)>;

using Headers = std::map<std::string, std::string>;

class API {
 public:
  // Use NewAPI.
  API(std::string server, std::string token, const http::TimeLimits& limits);
  ~API();
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  const std::string Server;  // base URL, every trailing "/" removed
  const std::string Token;   // empty before pairing: no Authorization header

  // The request frame. Sends method to Server + path with body (nullptr for
  // none) of contentLength bytes (-1: the body's own length, or none), the
  // caller's headers (an empty value means "do not send"), then Authorization
  // (when Token is set), X-App-Version and User-Agent. Returns:
  // - nothing on success (status < 300), after out decoded the answer (if out);
  // - out's error for a success answer that does not decode;
  // - "no internet or Quorvex could not be reached: <client error>" when the
  //   request could not be sent or no answer arrived in time (the client's
  //   error stays reachable as the inner error);
  // - an ApiError for a status of 300 or above (the service's "error", else
  //   "Quorvex answered <status>"; the service's "code").
  // - an error without the prefix, and nothing sent, when Server + path is no
  //   http or https URL with a host ("parse \"<url>\": <reason>", the reason
  //   ParseURL's or "unsupported protocol scheme", "invalid port", "invalid
  //   character in URL") or a header value holds a line break (it would start
  //   a header of its own);
  // - "the file changed while it was being sent", of kind kFileChanged and
  //   without the prefix, when the body delivers another number of bytes
  //   than contentLength declares (a file that grew or shrank meanwhile).
  // A redirect (301, 302, 303, 307, 308 with a Location) is followed, at most
  // 10 in a row ("Maximum (10) redirects followed" past that, with the
  // prefix): 303, and 301 or 302 of a POST, go on as GET without a body (HEAD
  // stays HEAD), the others with the same method and the body sent again
  // from its first byte ("the request body cannot be sent again for a
  // redirect" when it cannot, with the prefix). Authorization goes only to
  // the request's own origin; once a redirect left it, not again. A redirect
  // to no http or https URL is an error with the prefix. Each request of the
  // chain has the time rules to itself.
  // Reading more than 1 MiB of an answer is not an error: the rest is not
  // read. Neither is a failure while the answer's body is read: what arrived
  // is used.
  Result<> doHeaders(std::string_view method, std::string_view path, BodySource* body,
                     int64_t contentLength, const Headers& headers, const Decoder& out) const;
  // doHeaders with the single header Content-Type = contentType (empty: none).
  Result<> doSized(std::string_view method, std::string_view path, BodySource* body,
                   int64_t contentLength, std::string_view contentType, const Decoder& out) const;
  // The plain form, doSized with a length of -1. (Named doPlain because "do"
  // is a C++ keyword.)
  Result<> doPlain(std::string_view method, std::string_view path, BodySource* body,
                   std::string_view contentType, const Decoder& out) const;
  // Sends the JSON text inJson (made by the json writer) as the body with
  // Content-Type application/json.
  Result<> jsonCall(std::string_view method, std::string_view path, std::string_view inJson,
                    const Decoder& out) const;

  // The sync endpoints. Each fails as doHeaders does; those that read an
  // answer return it decoded (members missing from it stay empty).
  //
  // POST /api/sync/pair with {"code":…,"name":…,"version":"1.0.4"}.
  Result<PairResult> Pair(std::string_view code, std::string_view name) const;
  // GET /api/sync/status.
  Result<qv::Status> Status() const;
  // PUT /api/sync/file?path=<rel> with the file's bytes, streamed. A local
  // failure to open or examine the file is returned unchanged; nothing is sent.
  Result<> Put(std::string_view folder, std::string_view rel) const;
  // PUT /api/sync/file?path=<rel>, empty, with X-Quorvex-Stub = the size.
  Result<> PutStub(std::string_view folder, std::string_view rel) const;
  // PUT /api/sync/fetched?rid=<rid> with the bytes of the open file, from its
  // first byte; a body sent again starts there again, from the same file.
  Result<> PutFetched(std::string_view rid, fs::InputFile& file) const;
  // DELETE /api/sync/file?path=<rel>; a 404 answer counts as success.
  Result<> Delete(std::string_view rel) const;
  // POST /api/sync/commit with the record as JSON; the answer is not read.
  Result<> Commit(const qv::Commit& c) const;

  // Connections opened by this record so far (for tests and benchmarks).
  long ConnectionsOpened() const;

 private:
  const http::TimeLimits limits_;
  std::unique_ptr<http::Transport> http_;
};

// Builds an API record: server with every trailing "/" removed, the token, and
// an HTTP client whose answer limit is limit (an upload that keeps moving at
// the floor rate may take longer; see http::TimeLimits).
std::shared_ptr<API> NewAPI(std::string_view server, std::string_view token,
                            std::chrono::milliseconds limit = std::chrono::seconds(300));
// The same with every time rule given (tests use short ones).
std::shared_ptr<API> NewAPI(std::string_view server, std::string_view token,
                            const http::TimeLimits& limits);

// The local path of a relative path: folder joined with rel, "/" turned into
// the platform separator, cleaned.
std::string localPath(std::string_view folder, std::string_view rel);

}  // namespace qv
