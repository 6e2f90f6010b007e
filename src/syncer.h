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
// Every change of a status field moves the change signal on once mu is
// released (StatusWrite), so that a watcher never waits with mu held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "api.h"
#include "config.h"
#include "errors.h"
#include "mutex.h"
#include "scan.h"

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
  int64_t Revoked = 0;         // times the service disconnected this computer
  int64_t FolderFailures = 0;  // scans in a row that could not open the folder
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

  // The change signal for what follows the page's state (the icon next to
  // the clock): a count that moves on after every change of a status field
  // and, through Changed, after every change a page action makes to the
  // Store. Changed must be called with no lock held; it takes only a lock of
  // its own, for a moment. WaitChange returns the count once it differs from
  // seen, the deadline has passed or stop is requested.
  uint64_t Changes() const EXCLUDES(change_mu_);
  void Changed() EXCLUDES(change_mu_);
  uint64_t WaitChange(std::stop_token stop, uint64_t seen,
                      std::chrono::steady_clock::time_point deadline) const EXCLUDES(change_mu_);
  // Records the user's confirmation of held-back removals, then Kick.
  void ConfirmDeletes() EXCLUDES(mu);

  // The sync loop: a pass at once, then one after each tick of period or
  // wake-up, until stop is requested (the program never requests it). Ticks
  // fall on start + k * period whatever the passes take; while a pass runs at
  // most one tick and one wake-up are held, so it is followed by at most two
  // passes. No lock is held while a pass runs.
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

  // Holds mu while status fields change, then moves the change signal on,
  // with mu released.
  class SCOPED_CAPABILITY StatusWrite {
   public:
    explicit StatusWrite(Syncer& sy) ACQUIRE(sy.mu) : sy_(sy) { sy_.mu.lock(); }
    ~StatusWrite() RELEASE() {
      sy_.mu.unlock();
      sy_.Changed();
    }
    StatusWrite(const StatusWrite&) = delete;
    StatusWrite& operator=(const StatusWrite&) = delete;

   private:
    Syncer& sy_;
  };

  // Counts a scan that could (true) or could not open the folder.
  void folderScanned(bool opened) EXCLUDES(mu);

  // Waits for a wake-up or the deadline; true when a wake-up was taken.
  bool waitKick(std::stop_token stop, std::chrono::steady_clock::time_point deadline);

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
  int64_t Revoked GUARDED_BY(mu) = 0;
  int64_t FolderFailures GUARDED_BY(mu) = 0;

  const SyncerOptions options_;
  // The path whose upload or stub is under way in the running pass.
  std::string sending_ GUARDED_BY(st->mu);
  Mutex kick_mu_;  // the wake-up channel of capacity 1
  bool kick_pending_ GUARDED_BY(kick_mu_) = false;
  CondVar kick_cv_;
  mutable Mutex change_mu_;  // the change signal
  uint64_t changes_ GUARDED_BY(change_mu_) = 0;
  mutable CondVar change_cv_;
};

std::unique_ptr<Syncer> NewSyncer(Store* st, SyncerOptions options = {});

// The folder text for a commit: over 120 bytes becomes "…" and the last 119.
std::string shortFolder(std::string_view folder);

}  // namespace qv
