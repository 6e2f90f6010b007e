#include "watch.h"

#include <algorithm>
#include <utility>

#include "log.h"
#include "scan.h"

namespace qv {

namespace {

using Clock = WatchSchedule::Clock;

// The keeper's wait when nothing is due: it blocks, waking once a day.
constexpr auto kIdleWait = std::chrono::hours(24);

EntryKind entryKind(platform::NoticeKind kind) {
  switch (kind) {
    case platform::NoticeKind::kFile:
      return EntryKind::kFile;
    case platform::NoticeKind::kFolder:
      return EntryKind::kFolder;
    case platform::NoticeKind::kGone:
      break;
  }
  return EntryKind::kGone;
}

// The folder holding rel ("" for the root).
std::string_view parentOf(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

}  // namespace

// ---- the schedule

void WatchSchedule::Changed(Clock::time_point now) {
  pending_ = true;
  lastChange_ = now;
}

void WatchSchedule::PassBegan(Clock::time_point now) {
  pending_ = false;
  woke_ = false;
  passBegan_ = now;
}

std::optional<Clock::time_point> WatchSchedule::WakeAt() const {
  if (!pending_ || woke_) return std::nullopt;
  Clock::time_point at = lastChange_ + t_.settle;
  if (passBegan_) at = std::max(at, *passBegan_ + t_.spacing);
  return at;
}

Clock::time_point WatchSchedule::Refused(Clock::time_point now) {
  const Clock::time_point at = now + backoff_;
  backoff_ = std::min(backoff_ * 2, t_.retryMost);
  return at;
}

// ---- the watch

// Hands one system watch's notices to the FolderWatch, tagged with the
// watch's serial so that notices of a watch already replaced count for
// nothing.
class FolderWatch::Receiver : public platform::WatchEvents {
 public:
  Receiver(FolderWatch& owner, uint64_t serial) : owner_(owner), serial_(serial) {}
  void Changed(std::string_view rel, platform::NoticeKind kind) override {
    owner_.changed(serial_, rel, kind);
  }
  void Lost() override { owner_.lost(serial_); }
  void Ended(const Error& cause, bool rootGone) override { owner_.ended(serial_, cause, rootGone); }
  bool WatchFolder(std::string_view rel) override { return owner_.watchFolder(serial_, rel); }

 private:
  FolderWatch& owner_;
  const uint64_t serial_;
};

struct FolderWatch::Active {
  std::unique_ptr<Receiver> receiver;
  std::unique_ptr<platform::TreeWatch> watch;
  ~Active() { watch.reset(); }  // the watch's thread ends before its receiver goes
};

FolderWatch::FolderWatch(std::function<void()> wake, WatchOptions options)
    : wake_(std::move(wake)), options_(std::move(options)), schedule_(options_.timings) {
  {
    MutexLock l(mu_);
    record_.all = true;  // nothing is known before a watch is had
  }
  keeper_ = std::jthread([this](std::stop_token stop) { keep(stop); });
}

FolderWatch::~FolderWatch() {
  keeper_.request_stop();
  if (keeper_.joinable()) keeper_.join();
  active_.reset();
}

void FolderWatch::Follow(const WatchTarget& target) {
  MutexLock l(mu_);
  wanted_ = target;
  const uint64_t mine = ++asked_;
  cv_.NotifyAll();
  while (done_ < mine && !keeper_.get_stop_token().stop_requested()) {
    cv_.WaitUntil(mu_, std::stop_token(), Clock::now() + kIdleWait, [&] {
      mu_.AssertHeld();
      return done_ >= mine;
    });
  }
}

ChangedFolders FolderWatch::PassBegins() {
  MutexLock l(mu_);
  ChangedFolders out = std::move(record_);
  record_ = ChangedFolders{};
  record_.all = status_.folder.empty();  // without a watch nothing is known
  schedule_.PassBegan(Clock::now());
  return out;
}

WatchStatus FolderWatch::Status() const {
  MutexLock l(mu_);
  return status_;
}

void FolderWatch::markAll() {
  record_.all = true;
  record_.folders.clear();
}

void FolderWatch::mark(std::string_view folder) {
  if (record_.all || record_.folders.contains(folder)) return;
  if (record_.folders.size() >= options_.folderLimit) {
    markAll();
    return;
  }
  record_.folders.emplace(folder);
}

void FolderWatch::refuse(const Error& cause) {
  status_.folder.clear();
  status_.refused = cause.text();
  retryAt_ = schedule_.Refused(Clock::now());
  markAll();
  if (loggedCause_ != cause.text()) {
    loggedCause_ = cause.text();
    log::Line("watch: " + cause.text());
  }
}

void FolderWatch::changed(uint64_t serial, std::string_view rel, platform::NoticeKind kind) {
  MutexLock l(mu_);
  if (serial != serial_) return;
  const EntryKind k = entryKind(kind);
  if (!ScanSees(rel, k, exts_)) return;
  // A folder's sub-tree holds what changed with it; a file's or a gone
  // entry's is its parent's (a gone entry may have been either).
  mark(k == EntryKind::kFolder ? rel : parentOf(rel));
  const bool idle = !schedule_.WakeAt();
  schedule_.Changed(Clock::now());
  // Only the first change brings the wake-up nearer; later ones put it off.
  if (idle) cv_.NotifyAll();
}

void FolderWatch::lost(uint64_t serial) {
  MutexLock l(mu_);
  if (serial != serial_) return;
  markAll();
  schedule_.Changed(Clock::now());
  cv_.NotifyAll();
}

void FolderWatch::ended(uint64_t serial, const Error& cause, bool rootGone) {
  MutexLock l(mu_);
  if (serial != serial_) return;
  ++serial_;  // nothing more counts from it
  endedBySystem_ = true;
  if (rootGone) {
    // A pass reports the missing folder; the watch is set again once it is back.
    status_.folder.clear();
    status_.waitingForFolder = true;
    markAll();
  } else {
    refuse(cause);
  }
  schedule_.Changed(Clock::now());
  cv_.NotifyAll();
}

bool FolderWatch::watchFolder(uint64_t serial, std::string_view rel) {
  MutexLock l(mu_);
  return serial == serial_ && ScanSees(rel, EntryKind::kFolder, exts_);
}

void FolderWatch::keep(std::stop_token stop) {
  while (!stop.stop_requested()) {
    enum class Job { kApply, kRetry, kWake, kDrop } job{};
    WatchTarget target;
    uint64_t asked = 0;
    {
      MutexLock l(mu_);
      for (;;) {
        if (stop.stop_requested()) return;
        const Clock::time_point now = Clock::now();
        const std::optional<Clock::time_point> wakeAt = schedule_.WakeAt();
        if (endedBySystem_) {
          job = Job::kDrop;
          endedBySystem_ = false;
        } else if (asked_ != done_) {
          job = Job::kApply;
          target = wanted_;
          asked = asked_;
        } else if (wakeAt && *wakeAt <= now) {
          job = Job::kWake;
          schedule_.Woke();
          ++status_.wakes;
        } else if (retryAt_ && *retryAt_ <= now) {
          job = Job::kRetry;
          target = wanted_;
          retryAt_.reset();
        } else {
          Clock::time_point until = now + kIdleWait;
          if (wakeAt) until = std::min(until, *wakeAt);
          if (retryAt_) until = std::min(until, *retryAt_);
          const uint64_t serial = serial_;
          const bool wasPending = wakeAt.has_value();
          // Woken early by a Follow, a watch that ended, or a first change.
          cv_.WaitUntil(mu_, stop, until, [&] {
            mu_.AssertHeld();
            return asked_ != done_ || endedBySystem_ || serial_ != serial ||
                   (!wasPending && schedule_.WakeAt().has_value());
          });
          continue;
        }
        break;
      }
    }
    switch (job) {
      case Job::kWake:
        wake_();
        break;
      case Job::kDrop:
        active_.reset();
        break;
      case Job::kApply:
      case Job::kRetry:
        apply(target, job == Job::kRetry);
        if (job == Job::kApply) {
          MutexLock l(mu_);
          done_ = asked;
          cv_.NotifyAll();
        }
        break;
    }
  }
}

void FolderWatch::apply(const WatchTarget& target, bool retry) {
  const bool moved = target.folder != watched_.folder;
  // A root removed or replaced under the same path is watched afresh.
  if (moved || (active_ && !active_->watch->StillRoot())) {
    {
      MutexLock l(mu_);
      ++serial_;  // what the old watch still reports counts for nothing
    }
    active_.reset();
  }
  watched_ = target;
  bool start = false;
  {
    MutexLock l(mu_);
    exts_ = target.exts;
    if (moved || target.folder.empty()) {
      status_.folder.clear();
      status_.refused.clear();
      status_.waitingForFolder = false;
      retryAt_.reset();
      schedule_.ResetRetry();
      loggedCause_.clear();
      markAll();
    }
    if (active_ || target.folder.empty()) return;
    // A refused watch waits for its retry time; a missing folder is looked
    // for at every pass.
    start = retry || moved || status_.waitingForFolder || !retryAt_;
    if (!start) return;
    retryAt_.reset();
  }

  uint64_t serial = 0;
  {
    MutexLock l(mu_);
    serial = ++serial_;
    status_.folder.clear();
    markAll();
  }
  auto receiver = std::make_unique<Receiver>(*this, serial);
  const WatchSource& source = options_.source ? options_.source : WatchSource(platform::watchTree);
  platform::WatchStart started = source(target.folder, *receiver);

  MutexLock l(mu_);
  if (!started) {
    if (started.error().rootMissing) {
      status_.waitingForFolder = true;
      status_.refused.clear();
    } else {
      status_.waitingForFolder = false;
      refuse(started.error().cause);
    }
    return;
  }
  active_ = std::make_unique<Active>();
  active_->receiver = std::move(receiver);
  active_->watch = std::move(*started);
  // Ended already (its folder went at once): ended() has told the status,
  // and the next round drops it.
  if (serial_ != serial) return;
  status_.folder = target.folder;
  status_.refused.clear();
  status_.waitingForFolder = false;
  ++status_.starts;
  schedule_.ResetRetry();
  loggedCause_.clear();
  markAll();
  // Set by Follow, the watch is followed by a pass; set on a retry, changes
  // made while there was none are looked for by a wake-up.
  if (retry) {
    schedule_.Changed(Clock::now());
    cv_.NotifyAll();
  }
}

}  // namespace qv
