// watch: wakes the sync loop within seconds of a change in the folder. The
// system's notices (platform_watch.h) are sifted by the scan's own rules
// (ScanSees): only a change that a pass could act on counts. A wake-up
// follows once the tree has been quiet for a while and not too soon after
// the previous pass began, so that a burst of files makes one pass, not one
// per file. Where no watch can be had the cause is logged once and the watch
// is tried again later, the minute tick carrying on alone meanwhile. Beside
// the wake-ups it keeps a bounded record of the folders that changed since
// the last pass began (beyond its limit: "everything").
//
// Thread rule: FolderWatch owns one keeper thread, which alone starts and
// stops the system's watch and gives the wake-ups, blocking on a condition
// variable while nothing is due (no polling). mu_ guards the schedule, the
// record and the status; it is never held while a watch starts or stops,
// while the wake-up runs, or together with any other lock. Every public
// member may be called from any thread. WatchSchedule is a plain value
// without locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "errors.h"
#include "mutex.h"
#include "platform_watch.h"

namespace qv {

// The durations of the watch; the defaults are the program's.
struct WatchTimings {
  std::chrono::milliseconds settle{2000};       // quiet before a wake-up
  std::chrono::milliseconds spacing{10000};     // from a pass's start to the next wake-up
  std::chrono::milliseconds retryFirst{60000};  // after the first refusal
  std::chrono::milliseconds retryMost{3600000}; // the retry wait doubles up to this
};

// When to wake and when to try a refused watch again, from the times fed in.
class WatchSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  explicit WatchSchedule(WatchTimings timings) : t_(timings), backoff_(timings.retryFirst) {}

  // A change that a pass would act on, at now.
  void Changed(Clock::time_point now);
  // A pass began at now: it sees every change noted so far.
  void PassBegan(Clock::time_point now);
  // When the wake-up for the changes noted is due: settle after the last of
  // them, and spacing after the last pass began. nullopt while nothing is
  // noted, or once the wake-up was given and no pass has begun since.
  std::optional<Clock::time_point> WakeAt() const;
  // The wake-up was given.
  void Woke() { woke_ = true; }

  // The watch was refused at now; returns when to try again: retryFirst after
  // the first refusal, twice the wait after each further one, at most
  // retryMost.
  Clock::time_point Refused(Clock::time_point now);
  // A watch was had (or the folder changed): the next refusal waits
  // retryFirst again.
  void ResetRetry() { backoff_ = t_.retryFirst; }

 private:
  WatchTimings t_;
  bool pending_ = false;  // changes noted since the last pass began
  bool woke_ = false;     // their wake-up was given
  Clock::time_point lastChange_{};
  std::optional<Clock::time_point> passBegan_;
  std::chrono::milliseconds backoff_;
};

// The folders in which something changed since a pass began: each one a
// folder whose sub-tree (the folder itself included) holds the changes. all:
// anything may have changed (no watch, notices lost, too many folders).
struct ChangedFolders {
  bool all = false;
  std::set<std::string, std::less<>> folders;
};

// What the watch follows: the folder (empty: no watch) and the extension
// list in force for its passes.
struct WatchTarget {
  std::string folder;
  std::vector<std::string> exts;
  bool operator==(const WatchTarget&) const = default;
};

// What the watch is doing.
struct WatchStatus {
  std::string folder;    // the folder watched now; empty when none
  std::string refused;   // why no watch could be had; empty while one is, or none is wanted
  bool waitingForFolder = false;  // the folder is missing: tried again at the next pass
  int64_t wakes = 0;     // wake-ups given
  int64_t starts = 0;    // watches had (a folder back, a retry, a move)
};

// Starts a system watch of a tree (platform::watchTree, or a test's).
using WatchSource =
    std::function<platform::WatchStart(const std::string& root, platform::WatchEvents& events)>;

struct WatchOptions {
  WatchTimings timings;
  WatchSource source;  // empty: platform::watchTree
  // The folders recorded before the record becomes "everything".
  size_t folderLimit = 1000;
};

class FolderWatch {
 public:
  // wake is called on the keeper thread, with no lock held, when a pass is
  // due; it must not block for long.
  FolderWatch(std::function<void()> wake, WatchOptions options);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Makes the watch follow target, and returns once it does: starts, moves
  // or stops it; sets it again when its folder has come back or was replaced
  // under the same path. A watch refused earlier waits for its retry time
  // unless the folder changed. Never fails: a refusal is logged once
  // ("watch: <cause>") and the passes go on without wake-ups.
  void Follow(const WatchTarget& target) EXCLUDES(mu_);

  // A pass begins now: returns the record of changes since the previous one
  // began and starts a new one; the next wake-up comes no sooner than
  // spacing from now.
  ChangedFolders PassBegins() EXCLUDES(mu_);

  WatchStatus Status() const EXCLUDES(mu_);

 private:
  class Receiver;
  struct Active;

  void keep(std::stop_token stop) EXCLUDES(mu_);
  // The work of one round of the keeper, done outside the lock.
  void apply(const WatchTarget& target, bool retry) EXCLUDES(mu_);
  void changed(uint64_t serial, std::string_view rel, platform::NoticeKind kind) EXCLUDES(mu_);
  void lost(uint64_t serial) EXCLUDES(mu_);
  void ended(uint64_t serial, const Error& cause, bool rootGone) EXCLUDES(mu_);
  bool watchFolder(uint64_t serial, std::string_view rel) EXCLUDES(mu_);
  void markAll() REQUIRES(mu_);
  void mark(std::string_view folder) REQUIRES(mu_);
  void refuse(const Error& cause) REQUIRES(mu_);

  const std::function<void()> wake_;
  const WatchOptions options_;

  mutable Mutex mu_;
  CondVar cv_;
  WatchSchedule schedule_ GUARDED_BY(mu_);
  ChangedFolders record_ GUARDED_BY(mu_);
  WatchStatus status_ GUARDED_BY(mu_);
  WatchTarget wanted_ GUARDED_BY(mu_);     // what Follow asked for last
  uint64_t asked_ GUARDED_BY(mu_) = 0;     // Follow calls so far
  uint64_t done_ GUARDED_BY(mu_) = 0;      // of them, the ones the keeper has applied
  std::vector<std::string> exts_ GUARDED_BY(mu_);  // of the watched folder
  uint64_t serial_ GUARDED_BY(mu_) = 0;    // of the watch whose notices count
  bool endedBySystem_ GUARDED_BY(mu_) = false;  // the watch ended itself; drop it
  std::optional<WatchSchedule::Clock::time_point> retryAt_ GUARDED_BY(mu_);
  std::string loggedCause_ GUARDED_BY(mu_);  // the refusal already logged

  // Only the keeper thread touches the watch itself.
  std::unique_ptr<Active> active_;
  WatchTarget watched_;  // what active_ (or the refusal) is for

  std::jthread keeper_;  // last: stopped and joined first
};

}  // namespace qv
