#include "syncer.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "log.h"
#include "platform.h"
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

// An answer to an upload after which no later upload of the pass can succeed
// (the device refused, a conflict, full storage); it outranks any earlier error.
bool endsUploads(const ApiError* api) {
  return api != nullptr &&
         (isAuthStatus(api) || api->Status == 409 || api->Code == "storage_full");
}

}  // namespace

// The working data of one pass, owned by RunOnce's frame. The lists point
// into scanned, so the record is neither copied nor moved.
struct Syncer::Pass {
  Pass() = default;
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  // The first error of the pass stays its error.
  void noteFirst(const Error& e) {
    if (!err) err = e;
  }

  PassScope scope;  // what the scan walks
  Config cfg;       // the copy; Exts replaced by the status's list when it has one
  FileTable table;  // the copy of the table that the scan compares with
  std::shared_ptr<API> api;
  bool stub = false;  // stubs instead of uploads (office mode)
  // changed: what the scan saw of the new and changed paths, sorted;
  // removed: the paths gone, sorted, emptied by the guard when held back.
  ScanDiff scanned;
  std::vector<std::string_view> done;  // removed, then sent, in the order done (into scanned)
  Tally tally;
  std::optional<Error> err;
};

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

Syncer::Syncer(Store* store, SyncerOptions options) : st(store), options_(std::move(options)) {
  if (options_.watch) watch_ = std::make_unique<FolderWatch>([this] { watchWake(); }, *options_.watch);
}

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

void Syncer::setErr(std::string err) { setOutcome(std::move(err), nullptr); }

void Syncer::setOutcome(std::optional<std::string> err, const Tally* tally) {
  StatusWrite l(*this);
  if (tally != nullptr) {
    LastSent = tally->sent;
    LastDeleted = tally->deleted;
    if (!err) Pending = 0;
  }
  if (err) {
    LastError = std::move(*err);
  } else {
    LastError.clear();
  }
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
    kick_scope_ = PassScope::Everything();
  }
  kick_cv_.NotifyOne();
}

void Syncer::KickChanged(std::vector<std::string> folders) {
  {
    MutexLock l(kick_mu_);
    if (!kick_pending_) {
      kick_scope_ = PassScope::Folders(std::move(folders));
    } else if (!kick_scope_.all) {
      kick_scope_.folders.insert(kick_scope_.folders.end(),
                                 std::make_move_iterator(folders.begin()),
                                 std::make_move_iterator(folders.end()));
    }
    kick_pending_ = true;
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

std::optional<PassScope> Syncer::waitKick(std::stop_token stop,
                                          std::chrono::steady_clock::time_point deadline) {
  MutexLock l(kick_mu_);
  kick_cv_.WaitUntil(kick_mu_, stop, deadline, [this] {
    kick_mu_.AssertHeld();
    return kick_pending_;
  });
  if (!kick_pending_) return std::nullopt;
  kick_pending_ = false;
  return std::exchange(kick_scope_, PassScope::Everything());
}

WatchTarget Syncer::watchTarget() {
  WatchTarget t;
  std::vector<std::string> stored;
  {
    MutexLock l(st->mu);
    if (st->Cfg.Token.empty() || st->Cfg.Folder.empty() || st->Cfg.Paused) return t;
    t.folder = st->Cfg.Folder;
    stored = st->Cfg.Exts;
  }
  {
    MutexLock l(mu);
    t.exts = Info.Exts;
  }
  if (t.exts.empty()) t.exts = stored.empty() ? DefaultExtensions : std::move(stored);
  return t;
}

void Syncer::watchWake() {
  {
    MutexLock l(st->mu);
    if (st->Cfg.Token.empty() || st->Cfg.Folder.empty() || st->Cfg.Paused) return;
  }
  // The folders come from the watch's record when the pass begins.
  KickChanged({});
}

WatchStatus Syncer::TEST_WatchStatus() const { return watch_ ? watch_->Status() : WatchStatus{}; }

void Syncer::Loop(std::stop_token stop, std::chrono::milliseconds period) {
  using Clock = std::chrono::steady_clock;
  if (period <= std::chrono::milliseconds::zero()) period = std::chrono::milliseconds(1);
  // Before each pass the watch is set (or moved, or stopped) and its record
  // taken, so that a change the scan misses is one the watch reports. A pass
  // that only the watch asked for walks the folders of that record; ticks,
  // Kick and a record of "everything" walk the whole folder.
  auto pass = [this](PassScope scope = PassScope::Everything()) {
    if (watch_) {
      watch_->Follow(watchTarget());
      passChanges_ = watch_->PassBegins();
    }
    if (!scope.all) {
      if (!watch_ || passChanges_.all) {
        scope = PassScope::Everything();
      } else {
        scope.folders.insert(scope.folders.end(), passChanges_.folders.begin(),
                             passChanges_.folders.end());
      }
    }
    RunOnce(scope);
  };
  // Ticks fall on start + k * period whatever the passes take. At most one
  // tick is held while a pass runs; the ones after it are dropped.
  const Clock::time_point start = Clock::now();
  Clock::time_point nextTick = start + period;
  pass();
  while (!stop.stop_requested()) {
    if (Clock::now() < nextTick) {
      if (std::optional<PassScope> scope = waitKick(stop, nextTick)) {
        pass(std::move(*scope));
        continue;
      }
      if (stop.stop_requested()) break;
      if (Clock::now() < nextTick) continue;
    }
    // Take the held tick; the next one is the first of the schedule after now.
    const auto missed = (Clock::now() - start) / period;
    nextTick = start + (missed + 1) * period;
    pass();
  }
  if (watch_) watch_->Follow(WatchTarget{});
}

void Syncer::revokeIfAsked(const Error& err) {
  const ApiError* api = FindApiError(err);
  if (api == nullptr || api->Code != "revoked") return;
  {
    MutexLock l(st->mu);
    st->Cfg.Token.clear();
    (void)st->SaveConfig();  // the in-memory config is authoritative
  }
  StatusWrite l(*this);
  ++Revoked;
}

void Syncer::handleAPIErr(const Error& err) {
  revokeIfAsked(err);
  setErr(err.text());
}

void Syncer::markUnansweredSend() {
  if (sending_.empty()) return;
  st->Files.try_emplace(sending_, FileState{-1, 0});
}

void Syncer::RunOnce(const PassScope& scope) {
  {
    MutexLock l(mu);
    if (running) return;
    running = true;
  }
  EndStep endStep(*this, options_.now);

  Pass pass;
  pass.scope = scope;
  if (!begin(pass)) return;         // not ready, or the status call failed
  if (!scanAndGuard(pass)) return;  // the folder cannot be opened
  if (removeGone(pass) == Next::kGoOn) sendChanged(pass);
  commitDone(pass, saveTable(pass));
  publish(pass);
  // What the pass held beside the table (its lists, the walk's buffers) goes
  // back to the system, not kept at its peak until the next pass.
  pass.scanned = ScanDiff{};
  pass.done = {};
  platform::releaseFreeMemory();
}

bool Syncer::begin(Pass& p) {
  {
    MutexLock l(st->mu);
    // A save that failed (disk full or read-only) is repeated at every pass,
    // the paused and unpaired ones included, until it succeeds.
    (void)st->RetryFailedSaves();
    p.cfg = st->Cfg;
    p.table = st->Files;
  }
  if (p.cfg.Token.empty() || p.cfg.Folder.empty() || p.cfg.Paused) return false;

  p.api = NewAPI(p.cfg.Server, p.cfg.Token, options_.requestLimit);
  Result<qv::Status> status = p.api->Status();
  if (!status) {
    handleAPIErr(status.error());
    return false;
  }
  // Only exactly "office" is office; anything else, "Office" included, is copy.
  const std::string passMode = status->Mode == "office" ? "office" : "copy";
  {
    StatusWrite l(*this);
    Info = *status;
    Mode = passMode;
  }
  if (!status->Exts.empty()) p.cfg.Exts = status->Exts;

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
  if (modeChanged) {
    // Everything is sent again: the whole folder is walked.
    p.table.clear();
    p.scope = PassScope::Everything();
  }

  p.stub = mode() == "office";
  return true;
}

bool Syncer::scanAndGuard(Pass& p) {
  const std::vector<std::string>& exts = p.cfg.Exts.empty() ? DefaultExtensions : p.cfg.Exts;
  // The scan keeps only what differs from the table: a tree in step costs no
  // snapshot beside the table and its copy.
  Result<ScanDiff> scanned = ScanChangesIn(p.cfg.Folder, exts, p.table, p.scope);
  folderScanned(scanned.has_value());
  if (!scanned) {
    setErr("The folder cannot be opened: " + p.cfg.Folder + ". Is the drive connected?");
    return false;
  }
  p.scanned = std::move(*scanned);
  const FileTable& changed = p.scanned.changed;

  std::vector<std::string>& removed = p.scanned.removed;
  {
    StatusWrite l(*this);
    if (TooManyGone(static_cast<int64_t>(removed.size()), static_cast<int64_t>(p.table.size())) &&
        !confirmed) {
      NeedConfirm = static_cast<int64_t>(removed.size());
      removed.clear();
    } else {
      NeedConfirm = 0;
      confirmed = false;
    }
    Pending = static_cast<int64_t>(changed.size() + removed.size());
    if (p.scope.all) Large = std::move(p.scanned.tooLarge);
  }
  p.table.clear();  // not needed past the guard; frees memory for the uploads
  p.done.reserve(changed.size() + removed.size());
  return true;
}

Syncer::Next Syncer::removeGone(Pass& p) {
  for (const std::string& path : p.scanned.removed) {
    if (removeOne(p, path) == Next::kStop) return Next::kStop;
  }
  return Next::kGoOn;
}

Syncer::Next Syncer::removeOne(Pass& p, const std::string& path) {
  Result<> r = p.api->Delete(path);
  if (r) {
    {
      MutexLock l(st->mu);
      st->Files.erase(path);
    }
    p.done.push_back(path);
    ++p.tally.deleted;
    return Next::kGoOn;
  }
  const ApiError* apiErr = FindApiError(r.error());
  if (apiErr != nullptr && !isAuthStatus(apiErr)) {
    // An ordinary refusal of one path: note the first, go on.
    p.noteFirst(Error::Wrap(path + ": ", r.error()));
    return Next::kGoOn;
  }
  // Not authorised, or the service cannot be reached: nothing more this pass.
  p.noteFirst(r.error());
  return Next::kStop;
}

void Syncer::sendChanged(Pass& p) {
  const FileTable& changed = p.scanned.changed;
  for (size_t i = 0; i < changed.size(); ++i) {
    const auto after = static_cast<int64_t>(changed.size() - i - 1);
    if (sendOne(p, changed.entry(i), after) == Next::kStop) return;
  }
}

Syncer::Next Syncer::sendOne(Pass& p, const FileEntry& entry, int64_t after) {
  const auto& [path, seen] = entry;
  const auto began = options_.sendClock();
  {
    MutexLock l(st->mu);
    sending_ = path;
  }
  const std::string rel(path);
  Result<> r = p.stub ? p.api->PutStub(p.cfg.Folder, rel) : p.api->Put(p.cfg.Folder, rel);
  if (r) {
    const bool save = (p.tally.sent + 1) % kSaveEvery == 0;
    // A file that may have changed again in the same second is sent again
    // by the next pass (the resend mark), which then finds it settled.
    const FileState record = mayChangeUnseen(seen.MTime, began) ? FileState{-1, 0} : seen;
    {
      MutexLock l(st->mu);
      sending_.clear();
      st->Files[path] = record;
      if (save) (void)st->SaveFiles();
    }
    p.done.push_back(path);
    {
      StatusWrite l(*this);
      Pending = after;
    }
    ++p.tally.sent;
    return Next::kGoOn;
  }
  const ApiError* apiErr = FindApiError(r.error());
  if (endsUploads(apiErr)) {
    p.err = r.error();
    return Next::kStop;
  }
  p.noteFirst(Error::Wrap(rel + ": ", r.error()));
  // A service refusal of this path, or a file of it that cannot be opened or
  // examined now (held by another program, removed since the scan) or that
  // changed while it was sent (still being written), only goes on: the entry
  // stays, so the next pass tries it again. A network failure or a time
  // limit stops the uploads.
  const bool thisFile = r.error().Is(ErrorKind::kLocalFile) || r.error().Is(ErrorKind::kFileChanged);
  return apiErr != nullptr || thisFile ? Next::kGoOn : Next::kStop;
}

int64_t Syncer::saveTable(const Pass& p) {
  // The records of this pass that no save of it has written yet.
  const int64_t records = p.tally.sent % kSaveEvery + p.tally.deleted;
  MutexLock l(st->mu);
  sending_.clear();  // nothing is under way any more
  // A pass woken for a few folders leaves its few records to a later save
  // while fewer than a save interval's worth wait: a crash then loses no more
  // than the interval already allows (files sent again, removals answered
  // 404), and a whole pass, the 25th record or the end of the program writes
  // them. Rewriting the whole file for every saved invoice would cost more
  // than the pass.
  if (!p.scope.all && unsavedRecords_ + records < kSaveEvery) {
    unsavedRecords_ += records;
  } else {
    (void)st->SaveFiles();
    unsavedRecords_ = 0;
  }
  return static_cast<int64_t>(st->Files.size());
}

void Syncer::commitDone(const Pass& p, int64_t files) const {
  std::optional<std::string> errText;
  if (p.err) errText = p.err->text().substr(0, kErrorCut);
  const std::string folder = shortFolder(p.cfg.Folder);

  for (size_t j = 0; j == 0 || j < p.done.size(); j += kCommitBatch) {
    qv::Commit c;
    const size_t end = std::min(j + kCommitBatch, p.done.size());
    c.Paths.reserve(end - j);
    for (size_t k = j; k < end; ++k) c.Paths.emplace_back(p.done[k]);
    if (j == 0) {
      c.Uploaded = p.tally.sent;
      c.Deleted = p.tally.deleted;
    }
    c.Files = files;
    c.Folder = folder;
    c.Error = errText;
    Result<> r = p.api->Commit(c);
    if (!r) {
      log::Line("commit: " + r.error().text());
      break;
    }
  }
}

void Syncer::publish(const Pass& p) {
  setOutcome(p.err ? std::optional<std::string>(p.err->text()) : std::nullopt, &p.tally);
  if (p.err) revokeIfAsked(*p.err);
}

}  // namespace qv
