#include "syncer.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "log.h"
#include "scan.h"

namespace qv {

namespace {

constexpr size_t kCommitBatch = 2000;  // most paths in one commit request
constexpr size_t kErrorCut = 280;      // longest error text sent in a commit
constexpr int64_t kSaveEvery = 25;     // state.json after every 25th upload
constexpr size_t kFolderLimit = 120;   // longer folder texts are shortened
constexpr size_t kFolderTail = 119;    // bytes kept after the ellipsis

// The table keeps whole seconds, so a file rewritten with the same size within
// the second of its upload would look unchanged for ever. A file whose time is
// not at least this much older than the moment its upload began is recorded
// for another look instead (2 s also covers file systems of 2 s resolution).
constexpr auto kSettled = std::chrono::seconds(2);
// A time further ahead of the upload than this is a clock gone wrong (a camera,
// an unpacked archive), not a write in progress: waiting for it to settle would
// send the file again at every pass until that date. Up to this much ahead (a
// file server's clock running fast) it still gets the other look.
constexpr auto kAheadAtMost = std::chrono::minutes(5);

// True when the file may have been written again in the second that the table
// records for it.
bool mayChangeUnseen(int64_t mtime, std::chrono::system_clock::time_point began) {
  const auto t = std::chrono::sys_seconds(std::chrono::seconds(mtime));
  return began < t + kSettled && t <= began + kAheadAtMost;
}

// A refusal of the device itself (not authorised, forbidden): nothing more of
// the pass can succeed.
bool isAuthStatus(const ApiError* api) {
  return api != nullptr && (api->Status == 401 || api->Status == 403);
}

}  // namespace

// Clears running and stamps LastRun on every way out of a pass.
class Syncer::EndStep {
 public:
  explicit EndStep(Syncer& sy, const std::function<std::chrono::system_clock::time_point()>& now)
      : sy_(sy), now_(now) {}
  EndStep(const EndStep&) = delete;
  EndStep& operator=(const EndStep&) = delete;
  ~EndStep() {
    const auto t = now_();
    StatusWrite l(sy_);
    sy_.running = false;
    sy_.LastRun = t;
  }

 private:
  Syncer& sy_;
  const std::function<std::chrono::system_clock::time_point()>& now_;
};

Syncer::Syncer(Store* store, SyncerOptions options) : st(store), options_(std::move(options)) {}

std::unique_ptr<Syncer> NewSyncer(Store* st, SyncerOptions options) {
  return std::make_unique<Syncer>(st, std::move(options));
}

std::string shortFolder(std::string_view folder) {
  if (folder.size() <= kFolderLimit) return std::string(folder);
  std::string out = "\xE2\x80\xA6";  // U+2026
  out += folder.substr(folder.size() - kFolderTail);
  return out;
}

SyncStatus Syncer::Snapshot() const {
  MutexLock l(mu);
  return SyncStatus{
      .LastRun = LastRun,
      .LastError = LastError,
      .LastSent = LastSent,
      .LastDeleted = LastDeleted,
      .Pending = Pending,
      .NeedConfirm = NeedConfirm,
      .Info = Info,
      .Mode = Mode,
      .Live = Live,
      .LiveError = LiveError,
      .Served = Served,
      .Large = Large,
      .Revoked = Revoked,
      .FolderFailures = FolderFailures,
  };
}

void Syncer::TEST_SetStatus(const SyncStatus& s) {
  StatusWrite l(*this);
  LastRun = s.LastRun;
  LastError = s.LastError;
  LastSent = s.LastSent;
  LastDeleted = s.LastDeleted;
  Pending = s.Pending;
  NeedConfirm = s.NeedConfirm;
  Info = s.Info;
  Mode = s.Mode;
  Live = s.Live;
  LiveError = s.LiveError;
  Served = s.Served;
  Large = s.Large;
  Revoked = s.Revoked;
  FolderFailures = s.FolderFailures;
}

bool Syncer::TEST_Running() const {
  MutexLock l(mu);
  return running;
}

bool Syncer::TEST_Confirmed() const {
  MutexLock l(mu);
  return confirmed;
}

void Syncer::setErr(std::string err) {
  StatusWrite l(*this);
  LastError = std::move(err);
}

void Syncer::folderScanned(bool opened) {
  StatusWrite l(*this);
  FolderFailures = opened ? 0 : FolderFailures + 1;
}

uint64_t Syncer::Changes() const {
  MutexLock l(change_mu_);
  return changes_;
}

void Syncer::Changed() {
  {
    MutexLock l(change_mu_);
    ++changes_;
  }
  change_cv_.NotifyAll();
}

uint64_t Syncer::WaitChange(std::stop_token stop, uint64_t seen,
                            std::chrono::steady_clock::time_point deadline) const {
  MutexLock l(change_mu_);
  change_cv_.WaitUntil(change_mu_, stop, deadline, [&] {
    change_mu_.AssertHeld();
    return changes_ != seen;
  });
  return changes_;
}

void Syncer::Kick() {
  {
    MutexLock l(kick_mu_);
    kick_pending_ = true;  // a held wake-up absorbs this one
  }
  kick_cv_.NotifyOne();
}

void Syncer::ConfirmDeletes() {
  {
    StatusWrite l(*this);
    confirmed = true;
  }
  Kick();
}

bool Syncer::waitKick(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  MutexLock l(kick_mu_);
  kick_cv_.WaitUntil(kick_mu_, stop, deadline, [this] {
    kick_mu_.AssertHeld();
    return kick_pending_;
  });
  if (!kick_pending_) return false;
  kick_pending_ = false;
  return true;
}

void Syncer::Loop(std::stop_token stop, std::chrono::milliseconds period) {
  using Clock = std::chrono::steady_clock;
  if (period <= std::chrono::milliseconds::zero()) period = std::chrono::milliseconds(1);
  // Ticks fall on start + k * period whatever the passes take. At most one
  // tick is held while a pass runs; the ones after it are dropped.
  const Clock::time_point start = Clock::now();
  Clock::time_point nextTick = start + period;
  RunOnce();
  while (!stop.stop_requested()) {
    if (Clock::now() < nextTick) {
      if (waitKick(stop, nextTick)) {
        RunOnce();
        continue;
      }
      if (stop.stop_requested()) return;
      if (Clock::now() < nextTick) continue;
    }
    // Take the held tick; the next one is the first of the schedule after now.
    const auto missed = (Clock::now() - start) / period;
    nextTick = start + (missed + 1) * period;
    RunOnce();
  }
}

void Syncer::handleAPIErr(const Error& err) {
  const ApiError* api = FindApiError(err);
  if (api != nullptr && api->Code == "revoked") {
    {
      MutexLock l(st->mu);
      st->Cfg.Token.clear();
      (void)st->SaveConfig();  // the in-memory config is authoritative
    }
    StatusWrite l(*this);
    ++Revoked;
  }
  setErr(err.text());
}

void Syncer::markUnansweredSend() {
  if (sending_.empty()) return;
  st->Files.try_emplace(sending_, FileState{-1, 0});
}

void Syncer::RunOnce() {
  {
    MutexLock l(mu);
    if (running) return;
    running = true;
  }
  EndStep endStep(*this, options_.now);

  // Copies of the configuration and the table; the pass works from these.
  Config cfg;
  FileTable table;
  {
    MutexLock l(st->mu);
    // A save that failed (disk full or read-only) is repeated at every pass,
    // the paused and unpaired ones included, until it succeeds.
    (void)st->RetryFailedSaves();
    cfg = st->Cfg;
    table = st->Files;
  }
  if (cfg.Token.empty() || cfg.Folder.empty() || cfg.Paused) return;

  std::shared_ptr<API> api = NewAPI(cfg.Server, cfg.Token, options_.requestLimit);

  Result<qv::Status> status = api->Status();
  if (!status) {
    handleAPIErr(status.error());
    return;
  }
  // Only exactly "office" is office; anything else, "Office" included, is copy.
  const std::string passMode = status->Mode == "office" ? "office" : "copy";
  {
    StatusWrite l(*this);
    Info = *status;
    Mode = passMode;
  }
  if (!status->Exts.empty()) cfg.Exts = status->Exts;

  // A table built for the other mode is dropped so that everything is sent
  // again in the new form (and nothing removed).
  bool modeChanged = false;
  {
    MutexLock l(st->mu);
    if (st->Cfg.LastMode != passMode) {
      st->Cfg.LastMode = passMode;
      st->Files.clear();
      (void)st->SaveConfig();
      (void)st->SaveFiles();
      modeChanged = true;
    }
  }
  if (modeChanged) table.clear();

  const bool stub = mode() == "office";
  const std::vector<std::string>& exts = cfg.Exts.empty() ? DefaultExtensions : cfg.Exts;

  // The scan keeps only what differs from the table: a tree in step costs no
  // snapshot beside the table and its copy.
  Result<ScanDiff> scanned = ScanChanges(cfg.Folder, exts, table);
  folderScanned(scanned.has_value());
  if (!scanned) {
    setErr("The folder cannot be opened: " + cfg.Folder + ". Is the drive connected?");
    return;
  }
  // The lists below point into these two, which live to the end of the pass.
  const FileTable& fresh = scanned->changed;  // what the scan saw of the changed paths
  std::vector<std::string>& removed = scanned->removed;  // sorted
  std::vector<const FileTable::value_type*> changed;    // sorted, as fresh is
  changed.reserve(fresh.size());
  for (const auto& entry : fresh) changed.push_back(&entry);

  {
    StatusWrite l(*this);
    if (TooManyGone(static_cast<int64_t>(removed.size()), static_cast<int64_t>(table.size())) &&
        !confirmed) {
      NeedConfirm = static_cast<int64_t>(removed.size());
      removed.clear();
    } else {
      NeedConfirm = 0;
      confirmed = false;
    }
    Pending = static_cast<int64_t>(changed.size() + removed.size());
    Large = std::move(scanned->tooLarge);
  }
  table.clear();  // not needed past the guard; frees memory for the uploads

  std::vector<const std::string*> done;
  done.reserve(changed.size() + removed.size());
  int64_t uploaded = 0;
  int64_t deleted = 0;
  std::optional<Error> passErr;

  for (const std::string& path : removed) {
    Result<> r = api->Delete(path);
    const ApiError* apiErr = r ? nullptr : FindApiError(r.error());
    if (r || (apiErr != nullptr && apiErr->Status == 404)) {
      {
        MutexLock l(st->mu);
        st->Files.erase(path);
      }
      done.push_back(&path);
      ++deleted;
      continue;
    }
    if (apiErr != nullptr && !isAuthStatus(apiErr)) {
      // An ordinary refusal of one path: note the first, go on.
      if (!passErr) passErr = Error::Wrap(path + ": ", r.error());
      continue;
    }
    // Not authorised, or the service cannot be reached: nothing more this pass.
    if (!passErr) passErr = r.error();
    changed.clear();
    break;
  }

  for (size_t i = 0; i < changed.size(); ++i) {
    const auto& [path, seen] = *changed[i];
    const auto began = options_.sendClock();
    {
      MutexLock l(st->mu);
      sending_ = path;
    }
    Result<> r = stub ? api->PutStub(cfg.Folder, path) : api->Put(cfg.Folder, path);
    if (r) {
      const bool save = (uploaded + 1) % kSaveEvery == 0;
      // A file that may have changed again in the same second is sent again
      // by the next pass (the resend mark), which then finds it settled.
      const FileState record = mayChangeUnseen(seen.MTime, began) ? FileState{-1, 0} : seen;
      {
        MutexLock l(st->mu);
        sending_.clear();
        st->Files[path] = record;
        if (save) (void)st->SaveFiles();
      }
      done.push_back(&path);
      {
        StatusWrite l(*this);
        Pending = static_cast<int64_t>(changed.size() - i - 1);
      }
      ++uploaded;
      continue;
    }
    const ApiError* apiErr = FindApiError(r.error());
    if (apiErr != nullptr &&
        (isAuthStatus(apiErr) || apiErr->Status == 409 || apiErr->Code == "storage_full")) {
      // Authorisation, conflict or full storage outranks any earlier error.
      passErr = r.error();
      break;
    }
    if (!passErr) passErr = Error::Wrap(path + ": ", r.error());
    if (apiErr == nullptr) break;  // network, time limit or a file that cannot be read
  }

  int64_t files = 0;
  {
    MutexLock l(st->mu);
    sending_.clear();  // nothing is under way any more
    (void)st->SaveFiles();
    files = static_cast<int64_t>(st->Files.size());
  }

  std::optional<std::string> errText;
  if (passErr) errText = passErr->text().substr(0, kErrorCut);
  const std::string folder = shortFolder(cfg.Folder);

  for (size_t j = 0; j == 0 || j < done.size(); j += kCommitBatch) {
    qv::Commit c;
    const size_t end = std::min(j + kCommitBatch, done.size());
    c.Paths.reserve(end - j);
    for (size_t k = j; k < end; ++k) c.Paths.push_back(*done[k]);
    if (j == 0) {
      c.Uploaded = uploaded;
      c.Deleted = deleted;
    }
    c.Files = files;
    c.Folder = folder;
    c.Error = errText;
    Result<> r = api->Commit(c);
    if (!r) {
      log::Line("commit: " + r.error().text());
      break;
    }
  }

  {
    StatusWrite l(*this);
    LastSent = uploaded;
    LastDeleted = deleted;
    if (!passErr) {
      LastError.clear();
      Pending = 0;
    } else {
      LastError = passErr->text();
    }
  }
  if (passErr) handleAPIErr(*passErr);
}

}  // namespace qv
