// The Windows tree watch: how it turns what ReadDirectoryChangesW delivers
// into calls of its receiver, through a scripted source of reads (notices,
// a read of 0 bytes, ERROR_NOTIFY_ENUM_DIR, refusals, a folder that goes);
// the same under the folder-watch rules, up to the wake-up and the log line;
// and the system's own watch on a folder under wine, which reports the
// changes at the top of the watched folder and in folders made after the
// watch began.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "log.h"
#include "mutex.h"
#include "test_util.h"
#include "watch.h"
#include "watch_source.h"
#include "win.h"

namespace qv::platform::win {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;

// The buffer of one read, built as the system lays it out.
class Notices {
 public:
  Notices& add(DWORD action, std::wstring_view name) {
    const size_t at = bytes_.size();
    const size_t size = (offsetof(FILE_NOTIFY_INFORMATION, FileName) + name.size() * sizeof(WCHAR) + 3) & ~size_t{3};
    bytes_.resize(at + size);
    auto* n = reinterpret_cast<FILE_NOTIFY_INFORMATION*>(bytes_.data() + at);
    n->NextEntryOffset = 0;
    n->Action = action;
    n->FileNameLength = static_cast<DWORD>(name.size() * sizeof(WCHAR));
    std::memcpy(n->FileName, name.data(), name.size() * sizeof(WCHAR));
    if (last_ != SIZE_MAX) {
      reinterpret_cast<FILE_NOTIFY_INFORMATION*>(bytes_.data() + last_)->NextEntryOffset =
          static_cast<DWORD>(at - last_);
    }
    last_ = at;
    return *this;
  }
  const std::vector<unsigned char>& bytes() const { return bytes_; }

 private:
  std::vector<unsigned char> bytes_;
  size_t last_ = SIZE_MAX;
};

// A read as the script has it: its outcome, its notices, or a refusal of
// the request for it.
struct Scripted {
  DWORD beginError = ERROR_SUCCESS;  // the request itself refused
  DWORD error = ERROR_SUCCESS;       // the finished read's outcome
  std::vector<unsigned char> bytes;  // the notices it holds
};

// A request for a read that the system refuses with err.
Scripted refusedRequest(DWORD err) {
  Scripted s;
  s.beginError = err;
  return s;
}
// A read that finishes with err and the notices in bytes.
Scripted readOf(DWORD err, std::vector<unsigned char> bytes = {}) {
  Scripted s;
  s.error = err;
  s.bytes = std::move(bytes);
  return s;
}

// Reads from a script, one entry per Begin/Wait; an empty script blocks the
// Wait until Stop. What stands in the tree (for KindOf) is a map.
class ScriptedSource : public ChangeSource {
 public:
  struct Shared {
    Mutex mu;
    CondVar cv;
    std::deque<Scripted> script GUARDED_BY(mu);
    std::map<std::wstring, NoticeKind> tree GUARDED_BY(mu);
    void push(Scripted s) {
      {
        MutexLock l(mu);
        script.push_back(std::move(s));
      }
      cv.NotifyAll();
    }
  };
  explicit ScriptedSource(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  DWORD Begin(void* buf, DWORD size) override {
    MutexLock l(s_->mu);
    buf_ = buf;
    size_ = size;
    if (!s_->script.empty() && s_->script.front().beginError != ERROR_SUCCESS) {
      const DWORD e = s_->script.front().beginError;
      s_->script.pop_front();
      return e;
    }
    return ERROR_SUCCESS;
  }
  std::optional<ChangeRead> Wait() override {
    MutexLock l(s_->mu);
    while (!stopped_ && (s_->script.empty() || s_->script.front().beginError != ERROR_SUCCESS)) {
      s_->cv.WaitFor(s_->mu, std::stop_token(), 1h, [&] {
        s_->mu.AssertHeld();
        return stopped_.load() || !s_->script.empty();
      });
    }
    if (stopped_) return std::nullopt;
    Scripted r = std::move(s_->script.front());
    s_->script.pop_front();
    EXPECT_LE(r.bytes.size(), size_);
    std::memcpy(buf_, r.bytes.data(), r.bytes.size());
    return ChangeRead{r.error, static_cast<DWORD>(r.bytes.size())};
  }
  void Stop() override {
    {
      MutexLock l(s_->mu);
      stopped_ = true;
    }
    s_->cv.NotifyAll();
  }
  bool StillRoot() override { return true; }
  NoticeKind KindOf(std::wstring_view rel) override {
    MutexLock l(s_->mu);
    auto it = s_->tree.find(std::wstring(rel));
    return it == s_->tree.end() ? NoticeKind::kGone : it->second;
  }

 private:
  std::shared_ptr<Shared> s_;
  std::atomic<bool> stopped_{false};  // this source's watch was stopped
  void* buf_ = nullptr;
  DWORD size_ = 0;
};

// Records every call of the watch, in order, as one line each.
class Recorder : public WatchEvents {
 public:
  void Changed(std::string_view rel, NoticeKind kind) override {
    const char* k = kind == NoticeKind::kFile ? "file" : kind == NoticeKind::kFolder ? "folder" : "gone";
    add(std::string(k) + " " + std::string(rel));
  }
  void Lost() override { add("lost"); }
  void Ended(const Error& cause, bool rootGone) override {
    add(std::string(rootGone ? "gone: " : "ended: ") + cause.text());
  }
  bool WatchFolder(std::string_view) override { return true; }

  // Waits until n calls came; all calls so far.
  std::vector<std::string> wait(size_t n) {
    EXPECT_TRUE(Eventually([&] { return calls().size() >= n; })) << ::testing::PrintToString(calls());
    return calls();
  }
  std::vector<std::string> calls() {
    MutexLock l(mu_);
    return calls_;
  }

 private:
  void add(std::string s) {
    MutexLock l(mu_);
    calls_.push_back(std::move(s));
  }
  Mutex mu_;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
};

class ScriptedWatch : public ::testing::Test {
 protected:
  WatchStart start() { return watchWith(std::make_unique<ScriptedSource>(shared), "Z:\\Kunden", rec); }
  std::shared_ptr<ScriptedSource::Shared> shared = std::make_shared<ScriptedSource::Shared>();
  Recorder rec;
};

// Catches notices misread (names, separators, text beyond ASCII), a
// folder's "modified" notice taken for a change, a move whose old name is
// dropped or reported with the wrong kind, and an old name left waiting at
// the end of a read.
TEST_F(ScriptedWatch, NoticesBecomeChanges) {
  {
    MutexLock l(shared->mu);
    shared->tree = {{L"C1001\\2024\\Übersicht März.pdf", NoticeKind::kFile},
                    {L"C1002", NoticeKind::kFolder},
                    {L"C1001\\2024", NoticeKind::kFolder},
                    {L"C1001\\2024\\b.pdf", NoticeKind::kFile},
                    {L"C1003", NoticeKind::kFolder}};
  }
  auto watch = start();
  ASSERT_TRUE(watch) << watch.error().cause.text();
  Notices a;
  a.add(FILE_ACTION_ADDED, L"C1001\\2024\\Übersicht März.pdf")
      .add(FILE_ACTION_MODIFIED, L"C1001\\2024\\Übersicht März.pdf")
      .add(FILE_ACTION_MODIFIED, L"C1001\\2024")
      .add(FILE_ACTION_ADDED, L"C1002")
      .add(FILE_ACTION_REMOVED, L"C1001\\2024\\~$a.docx")
      .add(FILE_ACTION_RENAMED_OLD_NAME, L"C1001\\2024\\a.tmp")
      .add(FILE_ACTION_RENAMED_NEW_NAME, L"C1001\\2024\\b.pdf")
      .add(FILE_ACTION_RENAMED_OLD_NAME, L"C1003.old");
  shared->push(readOf(ERROR_SUCCESS, a.bytes()));
  Notices b;
  b.add(FILE_ACTION_RENAMED_OLD_NAME, L"C1009").add(FILE_ACTION_RENAMED_NEW_NAME, L"C1003");
  shared->push(readOf(ERROR_SUCCESS, b.bytes()));
  EXPECT_EQ(rec.wait(9), (std::vector<std::string>{
                             "file C1001/2024/Übersicht März.pdf",
                             "file C1001/2024/Übersicht März.pdf",
                             "folder C1002",
                             "gone C1001/2024/~$a.docx",
                             "file C1001/2024/a.tmp",
                             "file C1001/2024/b.pdf",
                             "gone C1003.old",
                             "folder C1009",
                             "folder C1003",
                         }));
}

// Catches lost notices (a read of 0 bytes: the buffer overflowed;
// ERROR_NOTIFY_ENUM_DIR) that are not reported, or that end the watch
// instead of letting it read on.
TEST_F(ScriptedWatch, LostNoticesAreReportedAndReadingGoesOn) {
  {
    MutexLock l(shared->mu);
    shared->tree = {{L"C1\\a.pdf", NoticeKind::kFile}};
  }
  auto watch = start();
  ASSERT_TRUE(watch);
  shared->push(readOf(ERROR_SUCCESS));
  shared->push(readOf(ERROR_NOTIFY_ENUM_DIR));
  shared->push(readOf(ERROR_SUCCESS, Notices().add(FILE_ACTION_ADDED, L"C1\\a.pdf").bytes()));
  EXPECT_EQ(rec.wait(3), (std::vector<std::string>{"lost", "lost", "file C1/a.pdf"}));
}

// Catches a share without change notices taken for a working watch (or for a
// missing folder), and a read that fails or a request refused later that
// does not end the watch, or ends it with the wrong reason.
TEST_F(ScriptedWatch, RefusalsAndEnds) {
  struct Case {
    const char* name;
    std::vector<Scripted> script;
    bool refusedAtStart;
    std::string call;  // the receiver's last call; its start
  };
  const std::vector<Case> cases = {
      {"share without notices", {refusedRequest(ERROR_INVALID_FUNCTION)}, true, ""},
      {"notices not supported", {refusedRequest(ERROR_NOT_SUPPORTED)}, true, ""},
      {"folder removed while watched", {readOf(ERROR_ACCESS_DENIED)}, false, "gone: watch Z:\\Kunden: "},
      {"share gone", {readOf(ERROR_NETNAME_DELETED)}, false, "gone: watch Z:\\Kunden: "},
      {"refused on the next request", {readOf(ERROR_SUCCESS), refusedRequest(ERROR_INVALID_FUNCTION)}, false,
       "ended: the folder Z:\\Kunden gives no change notices"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shared = std::make_shared<ScriptedSource::Shared>();
    Recorder r;
    for (const Scripted& s : c.script) shared->push(s);
    auto watch = watchWith(std::make_unique<ScriptedSource>(shared), "Z:\\Kunden", r);
    if (c.refusedAtStart) {
      ASSERT_FALSE(watch);
      EXPECT_FALSE(watch.error().rootMissing);
      EXPECT_NE(watch.error().cause.text().find("gives no change notices"), std::string::npos)
          << watch.error().cause.text();
      continue;
    }
    ASSERT_TRUE(watch);
    const std::vector<std::string> calls = r.wait(c.script.size());
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(calls.back().starts_with(c.call)) << calls.back();
  }
}

// Catches the Windows watch not reaching the loop under the rules: a
// notice that wakes it, lost notices that do, and a share without change
// notices that is not logged once with its cause.
TEST(WindowsWatchUnderTheRules, WakeUpsAndTheRefusalsLine) {
  testutil::TempDir tmp("qv-watch-win");
  ASSERT_TRUE(log::Open(tmp / "sync.log").has_value());
  auto shared = std::make_shared<ScriptedSource::Shared>();
  bool refuse = true;
  WatchOptions options;
  options.timings = {.settle = 20ms, .spacing = 20ms, .retryFirst = 100ms, .retryMost = 100ms};
  options.source = [&](const std::string& root, WatchEvents& ev) {
    if (refuse) shared->push(refusedRequest(ERROR_INVALID_FUNCTION));
    refuse = false;
    return watchWith(std::make_unique<ScriptedSource>(shared), root, ev);
  };
  std::atomic<int> wakes{0};
  FolderWatch watch([&] { ++wakes; }, options);
  watch.Follow(WatchTarget{.folder = "Z:\\Kunden", .exts = {"pdf"}});
  EXPECT_NE(watch.Status().refused.find("gives no change notices"), std::string::npos);
  // Tried again after its wait, had, and the loop woken for what changed meanwhile.
  ASSERT_TRUE(Eventually([&] { return wakes.load() == 1; }));
  EXPECT_EQ(watch.Status().folder, "Z:\\Kunden");
  (void)watch.PassBegins();
  {
    MutexLock l(shared->mu);
    shared->tree = {{L"C1\\2024\\a.pdf", NoticeKind::kFile}};
  }
  shared->push(readOf(ERROR_SUCCESS, Notices().add(FILE_ACTION_ADDED, L"C1\\2024\\a.pdf").bytes()));
  ASSERT_TRUE(Eventually([&] { return wakes.load() == 2; }));
  EXPECT_EQ(watch.PassBegins().folders, (std::set<std::string, std::less<>>{"C1/2024"}));
  shared->push(readOf(ERROR_SUCCESS));
  ASSERT_TRUE(Eventually([&] { return wakes.load() == 3; }));
  EXPECT_TRUE(watch.PassBegins().all);

  std::vector<std::string> lines;
  for (const std::string& l : testutil::Lines(testutil::ReadFile(tmp / "sync.log"))) {
    if (l.find(" watch: ") != std::string::npos) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("watch: the folder Z:\\Kunden gives no change notices"), std::string::npos) << lines[0];
}

// Catches the system's watch not opened, not shared for renaming and
// removal, or its notices misread: under wine the changes at the top of the
// watched folder, and in a folder made (through Windows calls) after the
// watch began, are reported.
TEST(SystemWatchUnderWine, TopAndNewFolders) {
  testutil::TempDir tmp("qv-watch-sys");
  const std::string root = tmp / "Kunden";
  std::filesystem::create_directories(testutil::FsPath(root));
  Recorder r;
  auto watch = watchTree(root, r);
  ASSERT_TRUE(watch) << watch.error().cause.text();
  EXPECT_TRUE((*watch)->StillRoot());
  std::filesystem::create_directories(testutil::FsPath(root + "\\C1005_Zoë"));
  ASSERT_TRUE(Eventually([&] {
    for (const std::string& c : r.calls()) {
      if (c == "folder C1005_Zoë") return true;
    }
    return false;
  })) << ::testing::PrintToString(r.calls());
  std::filesystem::create_directories(testutil::FsPath(root + "\\C1005_Zoë\\2025"));
  testutil::WriteFile(root + "\\C1005_Zoë\\2025\\café.pdf", "%PDF");
  ASSERT_TRUE(Eventually([&] {
    for (const std::string& c : r.calls()) {
      if (c == "file C1005_Zoë/2025/café.pdf") return true;
    }
    return false;
  })) << ::testing::PrintToString(r.calls());

  // Shared for renaming: the folder can be moved while watched, and the
  // watch then no longer stands for the path.
  std::error_code ec;
  std::filesystem::rename(testutil::FsPath(root), testutil::FsPath(tmp / "Kunden.alt"), ec);
  EXPECT_FALSE(ec) << ec.message();
  std::filesystem::create_directories(testutil::FsPath(root));
  EXPECT_FALSE((*watch)->StillRoot());
}

}  // namespace
}  // namespace qv::platform::win
