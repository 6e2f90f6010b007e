// syncer: the sync engine's one object — the status that the page shows about
// passes and the live line, the wake-up channel, and the sync loop with its
// pass (Loop, RunOnce) that keeps the service's index in step with the folder.
// The live loop (live.cpp) is an operation of the same object.
//
// Thread rule: mu guards every status field. Other modules read them only
// through Snapshot and change them only through the named operations below
// (setErr, setLive, addServed, ConfirmDeletes). Each hold is short and does no
// file, disk or network work; mu is never held together with the Store's lock
// or any other lock. st and the wake-up channel are set before the object is
// shared and never change; Kick may be called from any thread and never blocks.
// The folder watch (watch.h) runs a thread of its own, which wakes the loop
// through Kick; only the loop's thread makes it follow the configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "api.h"
#include "config.h"
#include "errors.h"
#include "mutex.h"
#include "scan.h"
#include "watch.h"

namespace qv {

// The durations of the live loop; the defaults are the program's.
struct LiveTimings {
  std::chrono::milliseconds idle{5000};          // readiness test while not wanted
  std::chrono::milliseconds firstRetry{5000};    // wait after the first failed attempt
  std::chrono::milliseconds doubleBelow{60000};  // the wait doubles while below this
  std::chrono::milliseconds readTimeout{95000};  // per frame
  std::chrono::milliseconds keepAlive{30000};    // ping period
  std::chrono::milliseconds pauseAfter{2000};    // after a connection ended
  std::chrono::milliseconds uploadLimit{300000}; // one delivery upload
};

struct SyncerOptions {
  // The wall clock of LastRun; tests may pin it.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // The wall clock that file modification times are compared with when an
  // upload or stub registration begins; tests may pin it.
  std::function<std::chrono::system_clock::time_point()> sendClock = [] {
    return std::chrono::system_clock::now();
  };
  // The overall limit of each service request of a pass.
  std::chrono::milliseconds requestLimit{300000};
  // The folder watch, which wakes the loop soon after a change in the folder;
  // nullopt: none, the loop's passes then come from its ticks and Kick alone.
  std::optional<WatchOptions> watch = WatchOptions{};
};

// What the page shows of the passes and the live line: the status fields of
// a Syncer, copied in one hold of its lock (Syncer::Snapshot), so that a page
// never mixes the values of two moments.
struct SyncStatus {
  std::chrono::system_clock::time_point LastRun{};  // zero: no pass ended yet
  std::string LastError;  // of the last pass, status call or folder scan
  int64_t LastSent = 0;   // files sent by the last complete pass
  int64_t LastDeleted = 0;
  int64_t Pending = 0;      // removals and uploads the running pass still has to do
  int64_t NeedConfirm = 0;  // removals held back for the user's confirmation
  qv::Status Info;          // the last successful status answer
  std::string Mode;         // "office", "copy", or empty before the first status
  bool Live = false;        // the live line is connected
  std::string LiveError;    // why it is not; empty when there is nothing to tell
  int64_t Served = 0;       // files delivered on request since the start
  TooLarge Large;           // files the last scan left out for their size
};

class Syncer {
 public:
  Syncer(Store* st, SyncerOptions options);
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // The shared store; set once.
  Store* const st;

  // Every status field at one moment.
  SyncStatus Snapshot() const EXCLUDES(mu);

  // Mode as stored (live.cpp).
  std::string mode() const EXCLUDES(mu);
  // Live and LiveError together (live.cpp).
  void setLive(bool live, std::string err) EXCLUDES(mu);
  // LastError = err.
  void setErr(std::string err) EXCLUDES(mu);
  // One more file delivered on request (live.cpp).
  void addServed() EXCLUDES(mu);

  // Asks for a pass now; never blocks; a pending wake-up absorbs further ones.
  void Kick();
  // Records the user's confirmation of held-back removals, then Kick.
  void ConfirmDeletes() EXCLUDES(mu);

  // The sync loop: a pass at once, then one after each tick of period or
  // wake-up, until stop is requested (the program never requests it). Ticks
  // fall on start + k * period whatever the passes take; while a pass runs at
  // most one tick and one wake-up are held, so it is followed by at most two
  // passes. No lock is held while a pass runs. Before each pass the folder
  // watch is made to follow the configuration (the folder while paired and
  // not paused), and its record of changes is taken for the pass.
  void Loop(std::stop_token stop, std::chrono::milliseconds period);
  // One pass: status, scan, removals, uploads or stubs, final save, commits.
  // Its outcome goes to the status fields (LastError, counts, NeedConfirm);
  // a pass that stops early (not ready, status or folder failure) still moves
  // LastRun on. A second caller while one runs returns at once. A file whose
  // modification time is less than 2 s before its upload (or stub) began is
  // recorded with the resend mark, so that the next pass looks at it again.
  // The per-file error of a file that changed while being sent names it and
  // stops the uploads, as a file that cannot be opened does.
  void RunOnce();
  // Shows err's text as LastError; an ApiError with the code "revoked" found
  // anywhere in err also clears the token and saves config.json.
  void handleAPIErr(const Error& err);

  // The live loop (live.cpp): keeps the live line open while it is wanted and
  // answers file requests, until stop is requested.
  void LiveLoop(std::stop_token stop, LiveTimings timings = {});

  // The folders that changed since the previous pass began, as the folder
  // watch recorded them, taken when the running pass began ("everything"
  // without a watch). Only on the loop's thread, for the pass.
  const ChangedFolders& passChanges() const { return passChanges_; }

  // For tests only: what the folder watch is doing (an empty status without
  // one).
  WatchStatus TEST_WatchStatus() const;

  // For tests only: every status field replaced by s in one hold, as if the
  // passes and the live line had left them so; and the two flags that the
  // page does not show.
  void TEST_SetStatus(const SyncStatus& s) EXCLUDES(mu);
  bool TEST_Running() const EXCLUDES(mu);
  bool TEST_Confirmed() const EXCLUDES(mu);

  // For the save before the process ends: an upload or stub whose answer has
  // not come may still have reached the service, so a path that is not in the
  // table yet goes in marked for sending again (size -1). A later pass then
  // sends the file again, or removes it from the service if it has gone.
  void markUnansweredSend() REQUIRES(st->mu);

 private:
  class EndStep;

  // Waits for a wake-up or the deadline; true when a wake-up was taken.
  bool waitKick(std::stop_token stop, std::chrono::steady_clock::time_point deadline);

  // What the folder watch follows now: the configured folder with the
  // extension list of the passes (the status's, the stored one, the built-in
  // one), or no folder while unpaired, paused or without one.
  WatchTarget watchTarget() EXCLUDES(mu);
  // The folder watch's wake-up: Kick, unless the computer has meanwhile been
  // disconnected, paused or left without a folder.
  void watchWake();

  // The status (see SyncStatus for each field's meaning), and the two flags
  // of the pass: a pass is under way; the user confirmed the held-back
  // removals (consumed by the next pass that reaches the removal guard).
  mutable Mutex mu;
  bool running GUARDED_BY(mu) = false;
  std::chrono::system_clock::time_point LastRun GUARDED_BY(mu){};
  std::string LastError GUARDED_BY(mu);
  int64_t LastSent GUARDED_BY(mu) = 0;
  int64_t LastDeleted GUARDED_BY(mu) = 0;
  int64_t Pending GUARDED_BY(mu) = 0;
  int64_t NeedConfirm GUARDED_BY(mu) = 0;
  bool confirmed GUARDED_BY(mu) = false;
  qv::Status Info GUARDED_BY(mu);
  std::string Mode GUARDED_BY(mu);
  bool Live GUARDED_BY(mu) = false;
  std::string LiveError GUARDED_BY(mu);
  int64_t Served GUARDED_BY(mu) = 0;
  TooLarge Large GUARDED_BY(mu);

  const SyncerOptions options_;
  // The path whose upload or stub is under way in the running pass.
  std::string sending_ GUARDED_BY(st->mu);
  Mutex kick_mu_;  // the wake-up channel of capacity 1
  bool kick_pending_ GUARDED_BY(kick_mu_) = false;
  CondVar kick_cv_;

  ChangedFolders passChanges_;  // the loop's thread only
  // Last: stopped before anything it wakes goes away.
  std::unique_ptr<FolderWatch> watch_;
};

std::unique_ptr<Syncer> NewSyncer(Store* st, SyncerOptions options = {});

// The folder text for a commit: over 120 bytes becomes "…" and the last 119.
std::string shortFolder(std::string_view folder);

}  // namespace qv
