// dev_service: the local stand-in for the Quorvex service, used by the tests,
// the benchmarks and the demo (`quorvex-dev-service`).
//
// It owns an in-memory business: pairing codes (8 letters, valid 15 minutes)
// that turn into device tokens, a status record whose fields tests set, the
// uploaded files, the stubs with their sizes, the removals, the fetched
// uploads by request id and the commit bodies. Every call under /api/sync/
// checks the bearer token (401 for a missing, unknown or revoked one; pairing
// needs none) and is recorded with its exact method, target, headers and body.
// Tests script answers ahead of the business (a status, an "error", a "code",
// an HTML body, a delay) per method and path. The same is reachable over HTTP
// under /_control/ (see README.md beside this file).
//
// HTTP/1.1 over plain TCP or TLS on a loopback port, one thread per accepted
// connection, keep-alive honoured. A request that asks for a WebSocket upgrade
// at /api/sync/live is handed, with its stream, to the LiveHook if one is set
// (dev_service_live.h); without one it is answered 404.
//
// Thread rule: every public member may be called from any thread at any time;
// one internal mutex guards the business and the records and is never held
// while a connection reads, writes or sleeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::dev {

class LiveHook;  // dev_service_live.h

// One request as the service received it.
struct Received {
  std::string method{};  // "PUT"
  std::string target{};  // path and query exactly as sent: "/api/sync/file?path=a%2Fb.pdf"
  std::string path{};    // target without the query: "/api/sync/file"
  // Query values after form-urlencoded decoding ("a/b.pdf"), by name.
  std::map<std::string, std::string> query{};
  // Header fields in the order received, names as the client wrote them.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};  // the body's bytes, after any transfer decoding
  std::string head{};  // the exact bytes of the request line and header block
  // When the request's head had been read (timing of reconnection attempts).
  std::chrono::steady_clock::time_point at{};
  // Body bytes that came in the same read as the end of the head: 0 when the
  // client wrote its head and its body apart and the body came later (a small
  // upload then waits for the head's acknowledgement, about 40 ms here).
  int64_t bodyWithHead = 0;
  // From the end of the head to the last byte of the body (a hold included).
  std::chrono::microseconds headToBody{0};

  // The first header of that name (compared without regard to case), or
  // nullopt when the request had none.
  std::optional<std::string> header(std::string_view name) const;
};

// An answer that replaces the business's own for matching requests.
struct Scripted {
  std::string method{};  // "GET", ...; empty matches any method
  std::string path{};    // exact path without the query ("/api/sync/status")
  int status = 200;
  // The body as sent. When empty and error or code is set, the body is the
  // JSON object {"error":error,"code":code} of the members that are set.
  std::string body{};
  std::optional<std::string> error{};
  std::optional<std::string> code{};
  std::string contentType = "application/json";
  std::map<std::string, std::string> headers{};  // extra answer headers
  std::chrono::milliseconds delay{0};          // wait before answering
  int times = 1;                               // how many requests it answers; -1: all
};

// The fields of the status answer. Unset optionals are left out of the JSON.
struct StatusFields {
  std::string business = "Tarin & Velo Accounting";
  std::string device{};  // empty: the name the device paired with
  int64_t used_bytes = 0;
  std::optional<int64_t> files{};  // unset: the number of files and stubs held
  int64_t limit_gb = 10;
  std::optional<std::vector<std::string>> extensions =
      std::vector<std::string>{"pdf", "jpg", "jpeg", "png"};
  std::string latest = "1.0.4";
  std::optional<std::string> mode = std::string("copy");
  std::string support_phone = "+44 20 7946 0000";
  std::string support_phone_link = "442079460000";
  std::string support_email = "support@quorvex.example";
  std::string support_site = "https://help.quorvex.example";
};

struct StoredFile {
  std::string content{};
  std::string contentType{};
};

struct Options {
  bool tls = false;
  std::string certFile{};  // PEM server certificate chain (tls)
  std::string keyFile{};   // PEM private key (tls)
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: an ephemeral port
  // Keep the raw bytes of at most this many requests (Requests()); older ones
  // are dropped so that a long benchmark does not grow without bound.
  size_t keepRequests = 100000;
  // Do not keep uploaded contents (benchmarks); sizes are still recorded.
  bool discardUploads = false;
};

class DevService {
 public:
  // Binds and starts serving. Returns nullptr and sets *error (when given) if
  // the port cannot be bound or the TLS files cannot be loaded.
  static std::unique_ptr<DevService> Start(const Options& opts, std::string* error = nullptr);
  ~DevService();  // Stop()
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  // Closes the listener and every open connection, and joins their threads.
  void Stop();

  uint16_t port() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", no trailing "/".
  std::string url() const;

  // ---- the business

  // A fresh 8-letter pairing code (upper case), valid for 15 minutes.
  std::string NewPairCode();
  // Registers a paired device directly and returns its token (a fresh one
  // when token is empty).
  std::string AddDevice(std::string_view name, std::string token = "");
  // Calls with this token then answer 401 {"error":…,"code":"revoked"}.
  void Revoke(std::string_view token);
  // Uploads and stubs then answer 409 {"error":…,"code":"storage_full"}.
  void SetStorageFull(bool full);
  // A slow uplink for request bodies that arrive from now on: they are read
  // at about bytesPerSecond (0: as fast as they come), and after
  // stallAfterBytes of a body (-1: never) no byte more is read, so that the
  // sender's progress stops. Each connection reads with a small receive
  // buffer while a throttle is set, so the sender feels it at once.
  void SetUploadThrottle(int64_t bytesPerSecond, int64_t stallAfterBytes = -1);
  void SetStatus(StatusFields fields);
  StatusFields status() const;
  // Moves the clock of pairing-code expiry (tests of the 15 minutes).
  void AdvanceClock(std::chrono::seconds by);

  // ---- scripted answers (checked in the order added, before the business)
  void Script(Scripted answer);
  void ClearScripts();

  // ---- a request held at its body
  // Requests of this method and path then wait after their head has been read
  // and before their body is, until ReleaseHeld or Stop, so that a test can
  // change a file while its upload is under way. One hold at a time.
  void HoldBody(std::string method, std::string path);
  // Requests waiting at the hold now.
  int64_t Held() const;
  // Ends the hold and lets the waiting requests go on.
  void ReleaseHeld();

  // ---- what was received
  std::vector<Received> Requests() const;
  // Requests whose path is exactly path (e.g. "/api/sync/file").
  std::vector<Received> RequestsTo(std::string_view path) const;
  void ClearRequests();
  std::map<std::string, StoredFile> Files() const;  // relative path -> upload
  std::map<std::string, int64_t> Stubs() const;     // relative path -> size
  std::vector<std::string> Deleted() const;         // in order received
  std::map<std::string, StoredFile> Fetched() const;  // request id -> upload
  std::vector<std::string> Commits() const;           // raw bodies, in order
  // The application protocols each TLS client offered, one list per
  // handshake (HTTP/2 negotiation checks); the service always picks http/1.1.
  std::vector<std::vector<std::string>> AlpnOffered() const;
  // TCP connections accepted so far (connection reuse checks).
  int64_t ConnectionsAccepted() const;

  // ---- the live line
  // Sets (or clears, with nullptr) the handler of WebSocket upgrades at
  // /api/sync/live and of control calls under /_control/live/.
  void SetLiveHook(std::shared_ptr<LiveHook> hook);

  // Forgets everything above except the devices, the status and the hook.
  void Reset();

  struct Impl;

 private:
  explicit DevService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_{};
};

}  // namespace qv::dev
