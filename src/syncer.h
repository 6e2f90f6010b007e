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
// Passes run one at a time in the thread of Loop (RunOnce is called only from
// there, and refuses a second caller): a pass's working data belongs to that
// thread alone, and no lock is held while it scans or calls the service.
// Every change of a status field moves the change signal on once mu is
// released (StatusWrite), so that a watcher never waits with mu held.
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
#include <vector>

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
  void Kick() EXCLUDES(kick_mu_);
  // Asks for a pass now that needs to look only at the sub-trees of folders
  // (relative paths, "" the root), outside which nothing changed: what the
  // folder watch feeds. Joins a pending wake-up; one from Kick (or a tick)
  // keeps the whole walk. Never blocks.
  void KickChanged(std::vector<std::string> folders) EXCLUDES(kick_mu_);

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
  // passes. No lock is held while a pass runs. Before each pass the folder
  // watch is made to follow the configuration (the folder while paired and
  // not paused), and its record of changes is taken for the pass.
  void Loop(std::stop_token stop, std::chrono::milliseconds period);
  // One pass. A second caller while one runs returns at once and changes
  // nothing; on every other call the pass clears the running flag and moves
  // LastRun on however it ends. It works from copies of the configuration and
  // the table taken at its start (after retrying a save that had failed), so
  // that changes made meanwhile count from the next pass, and ends in one of
  // four ways:
  // - not ready (no token, no folder, or paused): no service call, no other
  //   status field changes; not an error;
  // - the status call fails: the error goes through handleAPIErr; Info, Mode
  //   and the counts keep their values; nothing is scanned or committed;
  // - the folder cannot be scanned: LastError says so (the scan's own error is
  //   not shown); no commit; a change of mode found before is already saved;
  // - complete: removals of the paths gone from the folder, then uploads (stubs
  //   in office mode) of the new and changed files, one at a time in ascending
  //   path order, each success written to the Store's table at once (state.json
  //   after every 25th send and at the end); then commits of what was done, in
  //   batches of 2000 paths, the first sent even when nothing was done; then
  //   LastSent, LastDeleted, LastError and Pending in one hold.
  // A mode other than the one the table was built for (Cfg.LastMode) empties
  // the table and saves it, so that everything is sent again in the new form
  // and nothing is removed. Removals are held back (NeedConfirm = their number)
  // while TooManyGone and unconfirmed; a pass that reaches that check uses a
  // confirmation up.
  // Errors: the first failure is the pass's error, except that a refusal of the
  // device (401, 403), a conflict (409) or full storage ("storage_full") met by
  // an upload stops the uploads and takes its place. A removal refused for one
  // path goes on with the next; a refused device or a network failure ends the
  // removals and skips the uploads. An upload refused for one path goes on
  // with the next, and so does one whose file cannot be opened or examined
  // (held by another program, removed since the scan) or changed while it was
  // being sent (still being written); a network failure or a time limit stops
  // the uploads, with an error that names the path. A path that failed keeps
  // its table entry, so a later pass tries it again. Not errors: a removal
  // answered 404 (the service does not hold the path: removed); a failed
  // commit (logged; later batches of the pass are not sent); a failed save
  // (the table in memory stands). The pass's error is shown whole as
  // LastError and sent in the commits cut to 280 bytes; one that carries
  // "revoked" also clears the token (handleAPIErr).
  // Recorded times: the table keeps whole seconds, so a file whose modification
  // time is less than 2 s before its upload (or stub) began, or after it by at
  // most 5 minutes, is recorded with the resend mark and looked at again by the
  // next pass. A time more than 5 minutes ahead is a clock gone wrong, not a
  // write in progress: the file is recorded as sent, since the mark would send
  // it again at every pass until that date.
  void RunOnce() { RunOnce(PassScope::Everything()); }
  // A pass that walks only the sub-trees that scope names and takes the rest
  // of the folder from the table: removals are looked for only there, while
  // the removal guard still weighs them against the whole table. The size
  // count of files left out (Large) is kept from the last whole walk, and
  // state.json is written only once such passes have left a save interval's
  // worth of records (25) unsaved, or by the next whole pass.
  void RunOnce(const PassScope& scope);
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
  // The working data of one pass (syncer.cpp): the copies, the pass's API
  // record, the scan's lists, what was done and the pass's error.
  struct Pass;
  // What a loop over paths does after one of them.
  enum class Next { kGoOn, kStop };
  // The counts of a pass that got past the scan.
  struct Tally {
    int64_t sent = 0;
    int64_t deleted = 0;
  };

  // The phases of RunOnce, in order. Each works on the pass's own data and
  // takes mu and the Store's lock only in short holds, one at a time; none
  // holds a lock while it scans or calls the service.
  //
  // Begin: takes the copies, retrying a failed save first; when ready, asks the
  // service for its status, shows Info and Mode, lets the status's extension
  // list replace the copy's, and empties the tables on a change of mode.
  // Returns false when the pass ends here: not ready (nothing reported), or
  // the status call failed (reported through handleAPIErr).
  bool begin(Pass& p) EXCLUDES(mu, st->mu);
  // Scan and guard: compares the folder with the pass's table, holds the
  // removals back when too many are gone unconfirmed, and shows NeedConfirm,
  // Pending and the files left out for their size; the pass's table is then
  // dropped. Returns false when the folder cannot be scanned (LastError says
  // so). An unreadable entry below the folder is not an error (the scan
  // leaves it out).
  bool scanAndGuard(Pass& p) EXCLUDES(mu);
  // Removals: removeOne for each path gone, in order. kStop when a refused
  // device or a network failure ended them (the pass then sends nothing),
  // else kGoOn.
  Next removeGone(Pass& p) EXCLUDES(st->mu);
  // Removes one path from the service; a success (a 404 included) drops its
  // table entry and counts it as done. kGoOn after a success or a refusal of
  // this path (its error, wrapped in the path, noted if first); kStop after a
  // refused device or a network failure (noted bare if first).
  Next removeOne(Pass& p, const std::string& path) EXCLUDES(st->mu);
  // Sends: sendOne for each new or changed entry, in order, until one says
  // kStop.
  void sendChanged(Pass& p) EXCLUDES(mu, st->mu);
  // Uploads one entry (a stub in office mode). A success records it in the
  // table (with the resend mark when its time may hide a change), counts it
  // as done, saves state.json at every 25th, and shows `after` (the entries
  // still to send behind this one) as Pending. kGoOn after a success, a
  // service refusal of this path, or a failure of this one file — it cannot
  // be opened or examined now (held by another program, gone since the scan)
  // or it changed while it was sent — each noted, wrapped in the path, if
  // first, the entry left as it was for the next pass; kStop after a refused
  // device, a conflict or full storage (which replaces any earlier error,
  // bare), or after a network failure or a time limit (noted, wrapped in the
  // path, if first).
  Next sendOne(Pass& p, const FileEntry& entry, int64_t after)
      EXCLUDES(mu, st->mu);
  // The final save: nothing is under way any more; saves state.json (a
  // failure is not an error) and returns the table's number of entries. A
  // pass limited to some folders saves only once its records and those left
  // by earlier such passes reach the save interval.
  int64_t saveTable(const Pass& p) EXCLUDES(st->mu);
  // Commits: sends what the pass did in batches, the first with the counts,
  // each with files, the short folder and the error cut to 280 bytes. A failed
  // commit is logged and ends the commits; it is not an error of the pass.
  void commitDone(const Pass& p, int64_t files) const;
  // Status: the pass's outcome in one hold (setOutcome), then the revoked
  // device's token cleared when its error says so.
  void publish(const Pass& p) EXCLUDES(mu, st->mu);

  // The one writer of LastError: in one hold, LastError = err (nullopt:
  // cleared) and, given the counts of a pass past the scan, LastSent,
  // LastDeleted, and Pending = 0 when there is no error.
  void setOutcome(std::optional<std::string> err, const Tally* tally) EXCLUDES(mu);
  // When err carries the code "revoked": clears the token and saves
  // config.json (a failed save is not an error: the memory copy stands).
  void revokeIfAsked(const Error& err) EXCLUDES(st->mu);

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

  // Waits for a wake-up or the deadline; the scope of the wake-up taken, or
  // nullopt at the deadline.
  std::optional<PassScope> waitKick(std::stop_token stop,
                                    std::chrono::steady_clock::time_point deadline)
      EXCLUDES(kick_mu_);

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
  int64_t Revoked GUARDED_BY(mu) = 0;
  int64_t FolderFailures GUARDED_BY(mu) = 0;

  const SyncerOptions options_;
  // The path whose upload or stub is under way in the running pass.
  std::string sending_ GUARDED_BY(st->mu);
  // Records (sends, removals) of partial passes that no save has written.
  int64_t unsavedRecords_ GUARDED_BY(st->mu) = 0;
  Mutex kick_mu_;  // the wake-up channel of capacity 1
  bool kick_pending_ GUARDED_BY(kick_mu_) = false;
  PassScope kick_scope_ GUARDED_BY(kick_mu_);  // what the pending wake-up asks to walk
  CondVar kick_cv_;
  mutable Mutex change_mu_;  // the change signal
  uint64_t changes_ GUARDED_BY(change_mu_) = 0;
  mutable CondVar change_cv_;

  ChangedFolders passChanges_;  // the loop's thread only
  // Last: stopped before anything it wakes goes away.
  std::unique_ptr<FolderWatch> watch_;
};

std::unique_ptr<Syncer> NewSyncer(Store* st, SyncerOptions options = {});

// The folder text for a commit: over 120 bytes becomes "…" and the last 119.
std::string shortFolder(std::string_view folder);

}  // namespace qv
