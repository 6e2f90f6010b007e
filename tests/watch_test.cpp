// The folder watch's rules, on both systems: the wake-up schedule and the
// retry waits on made-up times, which notices the scan's rules let through,
// and the watch itself over a source of notices that the test drives
// (wake-ups, the record of changed folders, lost notices, refusals and their
// one log line, a folder that goes and comes back, a pause).

#include "watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log.h"
#include "mutex.h"
#include "scan.h"
#include "test_util.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using platform::NoticeKind;
using testutil::Eventually;

using Clock = WatchSchedule::Clock;
const Clock::time_point T0 = Clock::time_point() + 1000h;

const WatchTimings kProgram{};  // the program's own durations

// ---- the schedule

// One step fed to a schedule: a change, a pass's start or a given wake-up, at
// an offset from T0.
struct Step {
  enum { kChange, kPass, kWoke } what;
  std::chrono::milliseconds at;
};

TEST(WatchSchedule, WakeUpTimes) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<std::chrono::milliseconds> wakeAt;  // from T0; nullopt: none due
  };
  const std::vector<Case> cases = {
      // Catches a wake-up with nothing noted.
      {"nothing changed", {{Step::kPass, 0ms}}, std::nullopt},
      // Catches a wake-up before the tree has been quiet for the settle time.
      {"one change", {{Step::kChange, 0ms}}, 2000ms},
      // Catches settling counted from the first change of a burst instead of
      // its last.
      {"a burst puts it off", {{Step::kChange, 0ms}, {Step::kChange, 1500ms}, {Step::kChange, 3000ms}}, 5000ms},
      // Catches a wake-up sooner than 10 s after the previous pass began.
      {"spacing after a pass", {{Step::kPass, 0ms}, {Step::kChange, 1000ms}}, 10000ms},
      // Catches a change during a long pass that waits for another pass first.
      {"change late in a pass", {{Step::kPass, 0ms}, {Step::kChange, 20000ms}}, 22000ms},
      // Catches a second wake-up for changes after the first was given and
      // before the pass it asked for began (the loop holds one).
      {"one wake-up until a pass", {{Step::kChange, 0ms}, {Step::kWoke, 2000ms}, {Step::kChange, 2500ms}}, std::nullopt},
      // Catches changes a pass has already seen that still wake.
      {"a pass takes the changes", {{Step::kChange, 0ms}, {Step::kPass, 500ms}}, std::nullopt},
      // Catches a change after a given wake-up's pass that is forgotten.
      {"after the pass it asked for",
       {{Step::kChange, 0ms}, {Step::kWoke, 2000ms}, {Step::kPass, 2100ms}, {Step::kChange, 3000ms}},
       12100ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchSchedule s(kProgram);
    for (const Step& step : c.steps) {
      switch (step.what) {
        case Step::kChange: s.Changed(T0 + step.at); break;
        case Step::kPass: s.PassBegan(T0 + step.at); break;
        case Step::kWoke: s.Woke(); break;
      }
    }
    const std::optional<Clock::time_point> want =
        c.wakeAt ? std::optional<Clock::time_point>(T0 + *c.wakeAt) : std::nullopt;
    EXPECT_EQ(s.WakeAt(), want);
  }
}

// Catches a retry wait that does not double, passes 60 minutes, or does not
// start from 1 minute again once a watch was had.
TEST(WatchSchedule, RetryWaitsDoubleToAnHour) {
  WatchSchedule s(kProgram);
  std::vector<std::chrono::minutes> waits;
  for (int i = 0; i < 9; ++i) {
    waits.push_back(std::chrono::duration_cast<std::chrono::minutes>(s.Refused(T0) - T0));
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::minutes>{1min, 2min, 4min, 8min, 16min, 32min, 60min, 60min, 60min}));
  s.ResetRetry();
  EXPECT_EQ(s.Refused(T0) - T0, 1min);
}

// ---- which notices count

TEST(ScanSees, OnlyWhatAPassActsOn) {
  const std::vector<std::string> exts = {"pdf", "docx"};
  const std::string deep = "C1/a/b/c/d/e/f/g/h/i/j";  // 11 folders
  struct Case {
    std::string rel;
    EntryKind kind;
    bool seen;
  };
  const std::vector<Case> cases = {
      // Catches the plain case missed.
      {"C1001/2024/Invoices/Invoice 7.pdf", EntryKind::kFile, true},
      // Catches an editor's temporary and lock files that start passes.
      {"C1001/2024/Invoices/~WRD0001.tmp", EntryKind::kFile, false},
      {"C1001/2024/Invoices/~$Offer.docx", EntryKind::kFile, false},
      {"C1001/2024/Invoices/Offer.DOCX.TMP", EntryKind::kGone, false},
      {"C1001/2024/Invoices/~$Offer.docx", EntryKind::kGone, false},
      // Catches extensions outside the list in force, and a file at the top.
      {"C1001/2024/notes.txt", EntryKind::kFile, false},
      {"Invoice.pdf", EntryKind::kFile, false},
      // Catches files in folders the scan never enters.
      {"C1001/.git/a.pdf", EntryKind::kFile, false},
      {"$RECYCLE.BIN/C1/a.pdf", EntryKind::kFile, false},
      {"C1001/.git", EntryKind::kFolder, false},
      // Catches a changed folder that does not wake, also a new customer
      // folder at the top.
      {"C1002", EntryKind::kFolder, true},
      {"C1002/2025/Contracts", EntryKind::kFolder, true},
      // Catches the depth rule: files 11 folders down count, 12 do not; a
      // folder whose files would lie too deep does not either.
      {deep + "/x.pdf", EntryKind::kFile, true},
      {deep + "/k/x.pdf", EntryKind::kFile, false},
      {deep, EntryKind::kFolder, true},
      {deep + "/k", EntryKind::kFolder, false},
      // Catches a gone entry that could have been a folder left out (a
      // customer folder moved away), and one with a refused name let in.
      {"C1003", EntryKind::kGone, true},
      {"C1003/2024/Invoices/scan.bak", EntryKind::kGone, true},
      {"C1003/2024/Invoices/scan.tmp", EntryKind::kGone, false},
      // Catches names that cannot be a relative path.
      {"C1001//a.pdf", EntryKind::kFile, false},
      {"", EntryKind::kFolder, false},
      {"C1001/2024/", EntryKind::kFolder, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(ScanSees(c.rel, c.kind, exts), c.seen);
  }
}

// ---- the watch over a source the test drives

// Short durations, so that the cases wait for little.
WatchTimings quick() {
  return WatchTimings{.settle = 30ms, .spacing = 60ms, .retryFirst = 150ms, .retryMost = 600ms};
}

// The source of notices: each start either refuses (the next scripted
// refusal) or hands back a watch whose receiver the test drives.
class FakeSource {
 public:
  struct Watch : platform::TreeWatch {
    explicit Watch(FakeSource& s) : source(s) {}
    ~Watch() override {
      MutexLock l(source.mu);
      source.events = nullptr;
      ++source.stopped;
    }
    bool StillRoot() const override {
      MutexLock l(source.mu);
      return source.rootStill;
    }
    FakeSource& source;
  };

  WatchSource source() {
    return [this](const std::string& root, platform::WatchEvents& ev) -> platform::WatchStart {
      MutexLock l(mu);
      starts.push_back({root, Clock::now()});
      if (!refusals.empty()) {
        platform::WatchRefusal r = refusals.front();
        refusals.pop_front();
        return std::unexpected(r);
      }
      events = &ev;
      rootStill = true;
      return std::make_unique<Watch>(*this);
    };
  }

  // Calls the live watch's receiver as its thread would; false without one.
  bool changed(std::string_view rel, NoticeKind kind) {
    return call([&](platform::WatchEvents& e) { e.Changed(rel, kind); });
  }
  bool call(const std::function<void(platform::WatchEvents&)>& f) {
    platform::WatchEvents* e = nullptr;
    {
      MutexLock l(mu);
      e = events;
    }
    if (e == nullptr) return false;
    f(*e);
    return true;
  }
  size_t startCount() {
    MutexLock l(mu);
    return starts.size();
  }

  struct Start {
    std::string root;
    Clock::time_point at;
  };
  Mutex mu;
  std::deque<platform::WatchRefusal> refusals GUARDED_BY(mu);
  std::vector<Start> starts GUARDED_BY(mu);
  platform::WatchEvents* events GUARDED_BY(mu) = nullptr;
  int stopped GUARDED_BY(mu) = 0;
  bool rootStill GUARDED_BY(mu) = true;
};

class WatchRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log::Open(logPath).has_value());
    watch = std::make_unique<FolderWatch>([this] { ++wakes; },
                                          WatchOptions{.timings = quick(), .source = fake.source(), .folderLimit = 4});
  }
  void TearDown() override { watch.reset(); }

  std::vector<std::string> logLines() { return testutil::Lines(testutil::ReadFile(logPath)); }
  WatchTarget target(std::string folder = "/data/Customers") {
    return WatchTarget{.folder = std::move(folder), .exts = {"pdf", "jpg"}};
  }
  // Waits for the wake-up count to reach n.
  bool woke(int n, std::chrono::milliseconds limit = 10s) {
    return Eventually([&] { return wakes.load() >= n; }, limit);
  }

  testutil::TempDir tmp{"qv-watch"};
  std::string logPath = tmp / "sync.log";
  FakeSource fake;
  std::atomic<int> wakes{0};
  std::unique_ptr<FolderWatch> watch;
};

// Catches notices that the scan would not act on marking the record or
// waking, a record that names files instead of their folders, and a record
// that is not handed over and cleared when a pass begins. The source's calls
// are handled in order: by the time the wake-up for the last one comes, the
// ones before were sifted.
TEST_F(WatchRig, OnlyChangesThePassActsOnWakeAndAreRecorded) {
  watch->Follow(target());
  EXPECT_EQ(watch->PassBegins().all, true) << "a new watch knows nothing of before";
  ASSERT_TRUE(fake.changed("C1/2024/Invoices/~WRD0001.tmp", NoticeKind::kFile));
  ASSERT_TRUE(fake.changed("C1/2024/Invoices/~$Offer.docx", NoticeKind::kFile));
  ASSERT_TRUE(fake.changed("C1/2024/Invoices/notes.txt", NoticeKind::kFile));
  ASSERT_TRUE(fake.changed("loose.pdf", NoticeKind::kFile));
  ASSERT_TRUE(fake.changed("C1/.git/x.pdf", NoticeKind::kFile));
  ASSERT_TRUE(fake.changed("C2/2025/Contracts/Lease.pdf", NoticeKind::kFile));
  ASSERT_TRUE(fake.changed("C3", NoticeKind::kFolder));
  ASSERT_TRUE(woke(1));
  ChangedFolders got = watch->PassBegins();
  EXPECT_FALSE(got.all);
  EXPECT_EQ(got.folders, (std::set<std::string, std::less<>>{"C2/2025/Contracts", "C3"}));
  EXPECT_EQ(wakes.load(), 1);
  // Taken by the pass: the next record starts empty.
  ASSERT_TRUE(fake.changed("C4/2025/Scans/a.jpg", NoticeKind::kFile));
  ASSERT_TRUE(woke(2));
  EXPECT_EQ(watch->PassBegins().folders, (std::set<std::string, std::less<>>{"C4/2025/Scans"}));
}

// Catches a record that grows without bound (it must collapse to
// "everything" past its limit), and lost notices that neither wake nor mark
// everything.
TEST_F(WatchRig, RecordIsBoundedAndLostNoticesMarkEverything) {
  watch->Follow(target());
  (void)watch->PassBegins();
  for (const char* rel : {"C0/2024/a.pdf", "C1/2024/a.pdf", "C2/2024/a.pdf", "C3/2024/a.pdf", "C4/2024/a.pdf"}) {
    ASSERT_TRUE(fake.changed(rel, NoticeKind::kFile));
  }
  ASSERT_TRUE(woke(1));
  ChangedFolders got = watch->PassBegins();
  EXPECT_TRUE(got.all);
  EXPECT_TRUE(got.folders.empty());

  ASSERT_TRUE(fake.call([](platform::WatchEvents& e) { e.Lost(); }));
  ASSERT_TRUE(woke(2));
  EXPECT_TRUE(watch->PassBegins().all);
}

// Catches a watch that is not stopped when the configuration wants none
// (pause, disconnect), notices that still wake after it, and a move to
// another folder that keeps the old watch.
TEST_F(WatchRig, FollowsTheConfiguration) {
  watch->Follow(target("/data/A"));
  EXPECT_EQ(watch->Status().folder, "/data/A");
  watch->Follow(target("/data/B"));
  {
    MutexLock l(fake.mu);
    ASSERT_EQ(fake.starts.size(), 2u);
    EXPECT_EQ(fake.starts[1].root, "/data/B");
    EXPECT_EQ(fake.stopped, 1);
  }
  // The same target again changes nothing.
  watch->Follow(target("/data/B"));
  EXPECT_EQ(fake.startCount(), 2u);

  watch->Follow(WatchTarget{});
  EXPECT_EQ(watch->Status().folder, "");
  EXPECT_FALSE(fake.changed("C1/2024/a.pdf", NoticeKind::kFile)) << "a receiver outlived its watch";
  EXPECT_TRUE(watch->PassBegins().all);
  EXPECT_EQ(wakes.load(), 0);
}

// Catches a refusal that is not logged, logged at every retry, shown as
// anything but its cause, retried sooner than its wait or at a wait that
// does not double; and a watch had at last that does not wake the loop for
// what changed meanwhile.
TEST_F(WatchRig, RefusedWatchIsLoggedOnceAndTriedAgainLater) {
  const platform::WatchRefusal refusal{Error("the share gives no change notices"), false};
  {
    MutexLock l(fake.mu);
    fake.refusals = {refusal, refusal, refusal};
  }
  const auto began = Clock::now();
  watch->Follow(target());
  EXPECT_EQ(watch->Status().refused, "the share gives no change notices");
  EXPECT_EQ(watch->Status().folder, "");
  // A pass's Follow does not retry before the wait is over.
  watch->Follow(target());
  EXPECT_EQ(fake.startCount(), 1u);

  ASSERT_TRUE(Eventually([&] { return fake.startCount() == 4; }, 10s));
  ASSERT_TRUE(woke(1)) << "the watch had at last did not wake the loop";
  EXPECT_EQ(watch->Status().folder, "/data/Customers");
  EXPECT_EQ(watch->Status().refused, "");
  std::vector<Clock::time_point> at;
  {
    MutexLock l(fake.mu);
    for (const auto& s : fake.starts) at.push_back(s.at);
  }
  // Waits of 150, 300 and 600 ms (each at least; a slow machine adds).
  EXPECT_GE(at[1] - began, 150ms);
  EXPECT_GE(at[2] - at[1], 300ms);
  EXPECT_GE(at[3] - at[2], 600ms);
  int logged = 0;
  for (const std::string& line : logLines()) {
    if (line.ends_with(" watch: the share gives no change notices")) ++logged;
  }
  EXPECT_EQ(logged, 1) << testutil::ReadFile(logPath);
}

// Catches a folder that went (a drive unplugged) and is then watched as
// refused (logged, waiting an hour) instead of being looked for at the next
// pass, no wake-up to let the pass report it, and a root replaced under the
// same path that keeps the old watch.
TEST_F(WatchRig, FolderGoneIsWatchedAgainOnceBack) {
  watch->Follow(target());
  (void)watch->PassBegins();
  ASSERT_TRUE(fake.call([](platform::WatchEvents& e) { e.Ended(Error("the folder was removed"), true); }));
  ASSERT_TRUE(woke(1));
  EXPECT_TRUE(watch->Status().waitingForFolder);
  {
    MutexLock l(fake.mu);
    fake.refusals = {platform::WatchRefusal{Error("watch /data/Customers: No such file or directory"), true}};
  }
  watch->Follow(target());  // the pass after: still missing
  EXPECT_TRUE(watch->Status().waitingForFolder);
  watch->Follow(target());  // the next: back
  EXPECT_EQ(watch->Status().folder, "/data/Customers");
  EXPECT_EQ(fake.startCount(), 3u);

  // Replaced under the same path: the next pass's Follow watches the new one.
  {
    MutexLock l(fake.mu);
    fake.rootStill = false;
  }
  watch->Follow(target());
  EXPECT_EQ(fake.startCount(), 4u);
  EXPECT_TRUE(logLines().empty()) << testutil::ReadFile(logPath);
}

}  // namespace
}  // namespace qv
