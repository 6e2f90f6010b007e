// dev_live: the stand-in service's live line — the WebSocket end of
// /api/sync/live (plain or TLS, as the stand-in itself), which asks the
// program for files and records what the program sends back.
//
// Installed on a DevService with LiveLine::Install; the stand-in has already
// checked the bearer token and recorded the upgrade request by then. Every
// text the program sends is recorded with its connection (pings, failure
// messages, anything else), and so is the close code of each connection's
// end. The service side sends on request: a "get" for a path, any raw text,
// or a close frame. By default it answers each {"t":"ping"} with
// {"t":"pong"}; a silent line (AnswerPings(false)) sends nothing unasked.
// Fetched uploads are the stand-in's (DevService::Fetched).
//
// Control calls under /_control/live/ (JSON in and out):
//   POST /_control/live/get {"path":P,"rid":R}  sends {"t":"get","rid":R,"path":P}
//        on the newest open line (R "r<n>" when left out): {"rid":R,"conn":N};
//        409 {"error":"no live line"} when none is open
//   POST /_control/live/send {"text":T}          sends T as it stands
//   POST /_control/live/close {"code":1000}      sends a close frame
//   POST /_control/live/options {"answer_pings":false}
//   GET  /_control/live/state  {"open":N|null,"connections":[{"id","open",
//        "close_code"}],"messages":[{"conn","text"}]}
//
// Thread rule: every public member may be called from any thread. Each line
// runs on its connection's thread with an I/O context of its own; calls from
// other threads are posted to it. One mutex guards the records and the list of
// open lines, and is never held while a line reads or writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mutex.h"
#include "peers/dev_service.h"
#include "peers/dev_service_live.h"

namespace qv::dev {

// One live connection as the service saw it.
struct LiveConnRecord {
  int64_t id = 0;
  std::string token{};  // the bearer token it was opened with
  bool open = true;
  // The code of the program's close frame; -1 when the line ended without one
  // (a dropped connection, a read time-out).
  int closeCode = -1;
  bool closedByService = false;  // the service sent the first close frame
  std::chrono::steady_clock::time_point opened{};
  std::chrono::steady_clock::time_point ended{};
};

// One text message the program sent.
struct LiveText {
  int64_t conn = 0;
  std::string text{};
  std::chrono::steady_clock::time_point at{};
};

class LiveLine : public LiveHook, public std::enable_shared_from_this<LiveLine> {
 public:
  // Makes a live line and sets it as svc's hook. Records keep the newest
  // keep texts and connections (long runs stay bounded).
  static std::shared_ptr<LiveLine> Install(DevService& svc, size_t keep = 100000);

  // Sends text on the newest open line; its id, or nullopt when none is open.
  std::optional<int64_t> Send(std::string text) EXCLUDES(mu_);
  // Sends {"t":"get","rid":rid,"path":path} (rid "r<n>" when empty); the rid,
  // or nullopt when no line is open.
  std::optional<std::string> Get(std::string_view path, std::string rid = "") EXCLUDES(mu_);
  // Sends a close frame with code on the newest open line; false when none.
  bool Close(uint16_t code = 1000) EXCLUDES(mu_);
  // Whether each {"t":"ping"} gets {"t":"pong"}.
  void AnswerPings(bool on) EXCLUDES(mu_);

  // Waits up to timeout for an open line with an id above after; its id.
  std::optional<int64_t> WaitOpen(std::chrono::milliseconds timeout, int64_t after = 0)
      EXCLUDES(mu_);
  // Waits up to timeout for connection id to end; its record.
  std::optional<LiveConnRecord> WaitEnded(int64_t id, std::chrono::milliseconds timeout)
      EXCLUDES(mu_);
  // Waits up to timeout for the first text (of all recorded) that match holds for.
  std::optional<LiveText> WaitText(const std::function<bool(const LiveText&)>& match,
                                   std::chrono::milliseconds timeout) EXCLUDES(mu_);
  // Waits for a {"t":"fail"} message for rid; its exact text.
  std::optional<std::string> WaitFail(std::string_view rid, std::chrono::milliseconds timeout)
      EXCLUDES(mu_);

  std::vector<LiveConnRecord> Connections() const EXCLUDES(mu_);
  std::vector<LiveText> Texts() const EXCLUDES(mu_);
  // The newest open line, if any.
  std::optional<int64_t> OpenLine() const EXCLUDES(mu_);

  // LiveHook.
  void Serve(PlainStream& stream, boost::beast::flat_buffer& buffer, UpgradeRequest req,
             const std::string& token) override;
  void Serve(TlsStream& stream, boost::beast::flat_buffer& buffer, UpgradeRequest req,
             const std::string& token) override;
  std::pair<int, std::string> Control(std::string_view method, std::string_view target,
                                      std::string_view body) override;

  explicit LiveLine(size_t keep) : keep_(keep) {}

  // One open line's sender: posts an action onto the line's own thread.
  struct Outlet;

 private:
  template <class Stream>
  void ServeOn(Stream& stream, UpgradeRequest req, const std::string& token);

  int64_t Opened(const std::string& token, std::shared_ptr<Outlet> outlet) EXCLUDES(mu_);
  void Ended(int64_t id, int closeCode, bool byService) EXCLUDES(mu_);
  void Received(int64_t id, std::string text) EXCLUDES(mu_);
  bool answerPings() const EXCLUDES(mu_);
  // The newest open line's outlet (nullptr when none) and its id.
  std::pair<int64_t, std::shared_ptr<Outlet>> Newest() const EXCLUDES(mu_);

  const size_t keep_;
  mutable Mutex mu_;
  CondVar cv_;
  int64_t nextId_ GUARDED_BY(mu_) = 0;
  int64_t nextRid_ GUARDED_BY(mu_) = 0;
  bool answerPings_ GUARDED_BY(mu_) = true;
  std::vector<std::pair<int64_t, std::shared_ptr<Outlet>>> open_ GUARDED_BY(mu_);
  std::vector<LiveConnRecord> conns_ GUARDED_BY(mu_);
  std::vector<LiveText> texts_ GUARDED_BY(mu_);
};

}  // namespace qv::dev
