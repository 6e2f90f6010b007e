// The system's folder watch (inotify) under the folder-watch rules, and under
// the sync loop against the in-process stand-in service with the loop's
// period set to an hour: so every pass after the first comes from a wake-up
// of the watch. Files are made in the folder as an office makes them;
// each case waits for what the service receives, or for the watch's own
// record, never for a time.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config.h"
#include "mutex.h"
#include "peers/dev_service.h"
#include "syncer.h"
#include "test_util.h"
#include "watch.h"
#include "watch_test_util.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using testutil::Eventually;
using Folders = std::set<std::string, std::less<>>;

void put(const std::string& root, const std::string& rel, const std::string& bytes = "%PDF-1.4") {
  watch_test::Put(root, rel, bytes);
}

// ---- the system's watch under the rules, without a loop

class SystemWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    put(root, "C1001_Tarin_Velo/2024/Invoices/Invoice 7.pdf");
    WatchOptions options;
    options.timings = {.settle = 50ms, .spacing = 0ms};
    watch = std::make_unique<FolderWatch>([this] { ++wakes; }, options);
    watch->Follow(WatchTarget{.folder = root, .exts = {"pdf", "jpg"}});
    ASSERT_EQ(watch->Status().folder, root) << watch->Status().refused;
    (void)watch->PassBegins();
  }
  // Waits for the next wake-up and takes the record, as a pass would.
  Folders nextRecord() {
    const int seen = wakes.load();
    EXPECT_TRUE(Eventually([&] { return wakes.load() > seen; }));
    ChangedFolders got = watch->PassBegins();
    EXPECT_FALSE(got.all);
    return got.folders;
  }

  testutil::TempDir tmp{"qv-watch"};
  std::string root = tmp / "Customers";
  std::atomic<int> wakes{0};
  std::unique_ptr<FolderWatch> watch;
};

// Catches an editor's temporary and lock files, and names outside the list,
// that start passes; a file in a folder that existed before the watch that
// is missed. The kernel hands the notices over in order: once the wake-up
// for the last change comes, the ones before it were sifted, and only the
// last one's folder is in the record.
TEST_F(SystemWatch, EditorFilesWakeNothing) {
  const std::string inv = root + "/C1001_Tarin_Velo/2024/Invoices";
  put(inv, "~WRD0001.tmp", "draft");
  put(inv, "~$Invoice 7.docx", "lock");
  put(inv, "notes.txt");
  stdfs::rename(inv + "/~WRD0001.tmp", inv + "/~WRD0002.tmp");
  stdfs::remove(inv + "/~WRD0002.tmp");
  put(root, "loose.pdf");
  put(root, "C1001_Tarin_Velo/.git/x.pdf");
  put(root, "C1001_Tarin_Velo/2024/Receipts/r.jpg");
  EXPECT_EQ(nextRecord(), (Folders{"C1001_Tarin_Velo/2024/Receipts"}));
}

// Catches a new folder that is not watched at once (its files, written after
// it was made, or before its watch was in place, missed), and a folder moved
// away whose watch goes on reporting under its old path while a new folder
// of the same name goes unwatched.
TEST_F(SystemWatch, NewAndReplacedFoldersAreWatched) {
  put(root, "C1002_Marlo_Fenn/2025/Contracts/Lease.pdf");
  // Made with its contents in one go: the folder counts as changed whole.
  const Folders first = nextRecord();
  EXPECT_TRUE(first.contains("C1002_Marlo_Fenn")) << ::testing::PrintToString(first);
  put(root, "C1002_Marlo_Fenn/2025/Contracts/Lease 2.pdf");
  EXPECT_EQ(nextRecord(), (Folders{"C1002_Marlo_Fenn/2025/Contracts"}));

  stdfs::rename(root + "/C1002_Marlo_Fenn", tmp / "away");
  EXPECT_EQ(nextRecord(), (Folders{"C1002_Marlo_Fenn"}));
  stdfs::create_directories(root + "/C1002_Marlo_Fenn/2025");
  (void)nextRecord();
  // The old folder's watch is gone: nothing from it wakes; the new one's does.
  put(tmp / "away", "2025/Contracts/Old.pdf");
  put(root, "C1002_Marlo_Fenn/2025/New.pdf");
  EXPECT_EQ(nextRecord(), (Folders{"C1002_Marlo_Fenn/2025"}));

  // Moved within the tree: watched under its new path.
  stdfs::rename(root + "/C1002_Marlo_Fenn", root + "/C1009_Marlo_Fenn");
  (void)nextRecord();
  put(root, "C1009_Marlo_Fenn/2025/Moved.pdf");
  EXPECT_EQ(nextRecord(), (Folders{"C1009_Marlo_Fenn/2025"}));
}

// Catches a root that goes (renamed away) and is never watched again once a
// folder stands at its path again.
TEST_F(SystemWatch, RootRenamedAwayAndMadeAgain) {
  stdfs::rename(root, tmp / "Customers.old");
  ASSERT_TRUE(Eventually([&] { return watch->Status().waitingForFolder; }));
  EXPECT_TRUE(Eventually([&] { return wakes.load() >= 1; }))
      << "no wake-up to let the pass report the missing folder";
  stdfs::create_directories(root);
  watch->Follow(WatchTarget{.folder = root, .exts = {"pdf"}});  // the next pass
  ASSERT_EQ(watch->Status().folder, root);
  (void)watch->PassBegins();
  put(root, "C1/2024/a.pdf");
  EXPECT_TRUE(nextRecord().contains("C1"));
}

// ---- under the sync loop

// The stand-in, a paired store naming the folder, and the sync loop with a
// period of an hour; passes are counted by the loop's clock of LastRun.
class LoopRig : public ::testing::Test {
 protected:
  void start(WatchTimings timings) {
    std::string err;
    svc = dev::DevService::Start({}, &err);
    ASSERT_TRUE(svc) << err;
    stdfs::create_directories(folder);
    st = std::make_unique<Store>(tmp / "data");
    {
      MutexLock l(st->mu);
      st->Cfg.Server = svc->url();
      st->Cfg.Token = svc->AddDevice("Office PC");
      st->Cfg.Folder = folder;
      st->Cfg.LastMode = "copy";
    }
    SyncerOptions opts;
    opts.now = [this] {
      ++passes;
      return std::chrono::system_clock::now();
    };
    opts.requestLimit = 20s;
    opts.watch = WatchOptions{};
    opts.watch->timings = timings;
    sy = NewSyncer(st.get(), opts);
    loop = std::jthread([this](std::stop_token stop) { sy->Loop(stop, 1h); });
    ASSERT_TRUE(Eventually([&] { return passes.load() == 1; }));
  }
  void TearDown() override {
    if (loop.joinable()) {
      loop.request_stop();
      loop.join();
    }
  }
  bool uploaded(const std::string& rel, const std::string& bytes) {
    return watch_test::Uploaded(*svc, rel, bytes, 30s);
  }
  void setPaused(bool paused) {
    MutexLock l(st->mu);
    st->Cfg.Paused = paused;
  }

  testutil::TempDir tmp{"qv-watch-loop"};
  std::string folder = tmp / "Customers";
  std::unique_ptr<dev::DevService> svc;
  std::unique_ptr<Store> st;
  std::atomic<int> passes{0};
  std::unique_ptr<Syncer> sy;
  std::jthread loop;
};

// Catches a watch that still starts passes while the computer is
// disconnected on the page (which asks for no pass: the watch stops at the
// next one, and until then its wake-ups are dropped).
TEST_F(LoopRig, NoPassesWhileDisconnected) {
  start({.settle = 50ms, .spacing = 50ms});
  std::string token;
  {
    MutexLock l(st->mu);
    token = std::exchange(st->Cfg.Token, "");
  }
  const int passesBefore = passes.load();
  put(folder, "C1001/2024/Invoices/unpaired.pdf", "while unpaired");
  // The watch sees the file, 50 ms later; this bounded look for a pass that
  // must not come cannot fail when none does.
  ASSERT_TRUE(Eventually([&] { return sy->TEST_WatchStatus().wakes >= 1; }));
  EXPECT_FALSE(Eventually([&] { return passes.load() > passesBefore; }, 1s));
  {
    MutexLock l(st->mu);
    st->Cfg.Token = token;
  }
  sy->Kick();  // as pairing again does
  ASSERT_TRUE(uploaded("C1001/2024/Invoices/unpaired.pdf", "while unpaired"));
}

// Catches a change that does not reach the service without "Check now" (the
// loop's tick is an hour away): a new file, a file written again, a file in a
// customer folder made after the watch began, and a removed file.
TEST_F(LoopRig, ChangesReachTheServiceWithoutCheckNow) {
  start({.settle = 100ms, .spacing = 200ms});
  const std::string invoice = "C1001_Tarin_Velo/2024/Invoices/Invoice 7.pdf";
  put(folder, invoice, "%PDF-1.4 seven");
  ASSERT_TRUE(uploaded(invoice, "%PDF-1.4 seven"));
  put(folder, invoice, "%PDF-1.4 seven, corrected");
  ASSERT_TRUE(uploaded(invoice, "%PDF-1.4 seven, corrected"));
  const std::string lease = "C1002_Marlo_Fenn/2025/Contracts/Lease.pdf";
  put(folder, lease, "%PDF-1.4 lease");
  ASSERT_TRUE(uploaded(lease, "%PDF-1.4 lease"));
  stdfs::remove(stdfs::path(folder) / invoice);
  ASSERT_TRUE(Eventually([&] {
    const auto d = svc->Deleted();
    return std::find(d.begin(), d.end(), invoice) != d.end();
  }, 30s));
  EXPECT_EQ(sy->Snapshot().LastError, "");
}

// Catches a pass woken by the watch that walks the whole folder (at a million
// files it would cost a whole walk for one saved invoice), and a "Check now"
// that walks only the watch's folders: a table entry no notice concerned is
// left alone by the watch's pass and removed by the whole pass of Kick.
TEST_F(LoopRig, WatchPassesWalkOnlyTheFoldersThatChanged) {
  start({.settle = 100ms, .spacing = 200ms});
  {
    MutexLock l(st->mu);
    st->Files.insert_or_assign("Ghost/2026/never.pdf", FileState{1, 1});
  }
  auto ghostKept = [&] {
    MutexLock l(st->mu);
    return st->Files.contains("Ghost/2026/never.pdf");
  };
  put(folder, "C1001/2024/Invoices/new.pdf", "new");
  ASSERT_TRUE(uploaded("C1001/2024/Invoices/new.pdf", "new"));
  EXPECT_TRUE(ghostKept());
  sy->Kick();
  ASSERT_TRUE(Eventually([&] { return !ghostKept(); }, 30s));
}

// Catches folders that are not watched again once renamed away and made
// anew: a customer folder (watched again at once), and the folder itself,
// whose loss the next pass reports and which is watched again by the pass
// after it is back (the tick's, here "Check now" standing for it).
TEST_F(LoopRig, FoldersRenamedAwayAndMadeAgain) {
  start({.settle = 100ms, .spacing = 200ms});
  put(folder, "C1001/2024/a.pdf", "first");
  ASSERT_TRUE(uploaded("C1001/2024/a.pdf", "first"));
  stdfs::rename(stdfs::path(folder) / "C1001", tmp / "C1001.away");
  put(folder, "C1001/2025/b.pdf", "made again");
  ASSERT_TRUE(uploaded("C1001/2025/b.pdf", "made again"));
  put(folder, "C1001/2025/c.pdf", "inside the new one");
  ASSERT_TRUE(uploaded("C1001/2025/c.pdf", "inside the new one"));

  stdfs::rename(folder, tmp / "Customers.away");
  ASSERT_TRUE(Eventually([&] { return sy->Snapshot().LastError.starts_with("The folder cannot be opened"); }, 30s))
      << sy->Snapshot().LastError;
  put(folder, "C1002/2025/d.pdf", "back");
  sy->Kick();
  ASSERT_TRUE(uploaded("C1002/2025/d.pdf", "back"));
  ASSERT_EQ(sy->TEST_WatchStatus().folder, folder);
  put(folder, "C1002/2025/e.pdf", "watched again");
  ASSERT_TRUE(uploaded("C1002/2025/e.pdf", "watched again"));
}

// Catches a pass per file (or per few files) during a burst: 1,000 files
// written over 2 s, with the program's own settle and spacing times, make at
// most two passes.
TEST_F(LoopRig, BurstMakesAtMostTwoPasses) {
  start(WatchTimings{});
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "C%04d/2026/Scans/scan %03d.pdf", i % 50, i);
    put(folder, name, "x");
    std::this_thread::sleep_until(began + i * 2ms);  // the burst's pace, not a wait for an event
  }
  ASSERT_TRUE(Eventually([&] { return svc->Files().size() >= 1000; }, 120s)) << svc->Files().size();
  EXPECT_LE(passes.load() - 1, 2);
}

// Catches wake-ups that go on while paused: once a pause has reached the
// loop, the watch is stopped; files written meanwhile are sent by the pass
// that the resume asks for.
TEST_F(LoopRig, PauseStopsWakeUps) {
  start({.settle = 50ms, .spacing = 50ms});
  ASSERT_EQ(sy->TEST_WatchStatus().folder, folder);
  setPaused(true);
  sy->Kick();  // as the page's pause does
  ASSERT_TRUE(Eventually([&] { return sy->TEST_WatchStatus().folder.empty(); }));
  const int64_t before = sy->TEST_WatchStatus().wakes;
  const int passesBefore = passes.load();
  put(folder, "C1001/2024/Invoices/paused.pdf", "while paused");
  // A watch left running would wake the loop 50 ms after the file; this
  // bounded look for a pass that must not come cannot fail when it does not.
  EXPECT_FALSE(Eventually([&] { return passes.load() > passesBefore; }, 1s));
  setPaused(false);
  sy->Kick();
  ASSERT_TRUE(uploaded("C1001/2024/Invoices/paused.pdf", "while paused"));
  EXPECT_EQ(sy->TEST_WatchStatus().folder, folder);
  EXPECT_EQ(sy->TEST_WatchStatus().wakes, before);
}

}  // namespace
}  // namespace qv
