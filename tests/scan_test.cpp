// Tests of the file-name rule, the folder scan on fixture trees built here,
// and the pure comparisons of a pass.

#include "scan.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform_walk.h"
#include "test_util.h"

namespace qv {

// Readable failures: "{size, mtime}" instead of the object's bytes.
void PrintTo(const FileState& s, std::ostream* os) { *os << "{" << s.Size << ", " << s.MTime << "}"; }

namespace {

namespace stdfs = std::filesystem;

#ifdef _WIN32

using testutil::TempDir;

// Creates root/rel (and its folders) with the given size (no data is written)
// and modification time seconds + nanos (whole 100 ns steps on Windows).
void makeFile(const std::string& root, const std::string& rel, int64_t size, int64_t sec,
              long nsec = 0) {
  stdfs::path p = testutil::FsPath(root) / testutil::FsPath(rel);
  stdfs::create_directories(p.parent_path());
  HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << testutil::Utf8(p);
  LARGE_INTEGER end;
  end.QuadPart = size;
  EXPECT_TRUE(SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && SetEndOfFile(h)) << testutil::Utf8(p);
  const uint64_t ticks = static_cast<uint64_t>((sec + 11'644'473'600) * 10'000'000 + nsec / 100);
  const FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &ft)) << testutil::Utf8(p);
  CloseHandle(h);
}

#else

// A fresh directory under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (stdfs::temp_directory_path() / "qv-scan-XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    if (p == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Folders made unreadable by a test must be opened again to be removed.
    for (auto it = stdfs::recursive_directory_iterator(
             path_, stdfs::directory_options::skip_permission_denied, ec);
         !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
    }
    stdfs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Creates root/rel (and its folders) with the given size (sparse: no data is
// written) and modification time seconds + nanos.
void makeFile(const std::string& root, const std::string& rel, off_t size, time_t sec,
              long nsec = 0) {
  stdfs::path p = stdfs::path(root) / rel;
  stdfs::create_directories(p.parent_path());
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(ftruncate(fd, size), 0) << p;
  timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(futimens(fd, times), 0) << p;
  close(fd);
}

#endif

// The wanted table: the exclusions, the extension taken after the last dot of
// the lower-cased name, and the byte-for-byte comparison with the list. It
// catches ASCII-only lower-casing, a lower-casing that mangles invalid bytes,
// and an extension search that looks past a separator or normalises the list.
TEST(Wanted, Table) {
  const std::vector<std::string> defaults = DefaultExtensions;
  const std::vector<std::string> upper = {"PDF"};
  const std::vector<std::string> dotted = {".pdf"};
  const std::vector<std::string> emptyEntry = {""};
  const std::vector<std::string> none = {};
  const std::vector<std::string> umlaut = {"döc"};
  const std::vector<std::string> greek = {"αβ"};
  const std::vector<std::string> kelvin = {"k"};
  const std::vector<std::string> rawByte = {"\xC3"};
  struct Case {
    std::string name;
    const std::vector<std::string>* exts;
    bool want;
  };
  const Case cases[] = {
      // exclusions apply after lower-casing
      {"Desktop.ini", &defaults, false},
      {"THUMBS.DB", &defaults, false},
      {"~$Offer.docx", &defaults, false},
      {".secret.pdf", &defaults, false},
      {"draft.PDF.tmp", &defaults, false},
      {"a.TMP", &defaults, false},
      {"~$", &emptyEntry, false},
      {"~", &emptyEntry, true},
      {"tmp", &emptyEntry, true},
      // the extension after the last dot
      {"Invoice.PDF", &defaults, true},
      {"Scan.2024.PDF", &defaults, true},
      {"archive.tar.gz", &defaults, false},
      {"README", &defaults, false},
      {"notes.", &defaults, false},
      {"x.pdf\\name", &defaults, false},
      {"dir/x.pdf", &defaults, true},
      // the list is used as given
      {"a.pdf", &upper, false},
      {"A.PDF", &upper, false},
      {"a.pdf", &dotted, false},
      {"README", &emptyEntry, true},
      {"notes.", &emptyEntry, true},
      {"a.b\\c", &emptyEntry, true},
      {"a.pdf", &emptyEntry, false},
      {"Thumbs.db", &emptyEntry, false},
      {".profile", &emptyEntry, false},
      {"a.pdf", &none, false},
      {"", &emptyEntry, true},
      // non-ASCII capitals map by the simple case mapping
      {"RÉSUMÉ.PDF", &defaults, true},
      {"BRIEF.DÖC", &umlaut, true},
      {"ΣΗΜΕΙΩΣΗ.ΑΒ", &greek, true},
      {"photo.\u212A", &kelvin, true},  // KELVIN SIGN -> "k"
      {"DESKTOP.\u0130NI", &defaults, false},  // LATIN CAPITAL I WITH DOT ABOVE -> "i"
      {"~$ÄNDERUNG.DOCX", &defaults, false},
      {"Ｆ.ＰＤＦ", &defaults, false},  // full-width letters stay full-width
      // bytes that are not UTF-8 pass unchanged
      {"a\xFF.PDF", &defaults, true},
      {"a.\xC3", &rawByte, true},
      {"a.\xC3\x28", &rawByte, false},
      // longer than any file name
      {std::string(1000, 'A') + ".PDF", &defaults, true},
      {std::string(1000, '\xC8') + ".PDF", &defaults, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    EXPECT_EQ(wanted(c.name, *c.exts), c.want);
  }
}

TEST(Wanted, DefaultExtensionsInOrder) {
  EXPECT_EQ(DefaultExtensions, (std::vector<std::string>{"pdf", "jpg", "jpeg", "png", "webp",
                                                         "doc", "docx", "xls", "xlsx", "csv",
                                                         "txt"}));
}

// One tree with every rule of the scan; the snapshot must be exactly the
// expected table, so a file that slips in is caught as well as one missing.
class ScanTree : public testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "/root";
    const std::string& r = root_;
    makeFile(r, "report.pdf", 3, 1'700'000'000);  // directly in the root
    makeFile(r, "C1001/report.pdf", 5, 1'700'000'001);
    makeFile(r, "C1001/2024/Invoices/Scan.2024.PDF", 7, 1'700'000'002);
    makeFile(r, "C1001/notes.txt", 11, 1'700'000'003);
    makeFile(r, "C1001/README", 1, 1'700'000'000);
    makeFile(r, "C1001/photo.gif", 1, 1'700'000'000);
    makeFile(r, "C1001/desktop.ini", 1, 1'700'000'000);
    makeFile(r, "C1001/.hidden.pdf", 1, 1'700'000'000);
    makeFile(r, "C1001/empty.pdf", 0, 1'700'000'004);
    makeFile(r, "C1001/frac.pdf", 2, 1'700'000'005, 900'000'000);  // .9 s is dropped
    makeFile(r, "C1001/old.pdf", 2, -2, 500'000'000);  // 1969: the second before
    makeFile(r, "C1001/Résumé.PDF", 4, 1'700'000'006);
    // beyond the 16-bit range: a surrogate pair in a Windows listing
    makeFile(r, "C1001/Beleg \xF0\x9F\x98\x80.pdf", 6, 1'700'000'010);
    std::string deep = "d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11";
    makeFile(r, deep + "/deep.pdf", 1, 1'700'000'007);  // 11 separators
    makeFile(r, deep + "/d12/deeper.pdf", 1, 1'700'000'000);
    makeFile(r, ".git/C/x.pdf", 1, 1'700'000'000);
    makeFile(r, "C1001/.git/x.pdf", 1, 1'700'000'000);
    makeFile(r, "$RECYCLE.BIN/C/x.pdf", 1, 1'700'000'000);
    makeFile(r, "C1001/$Archive/x.pdf", 1, 1'700'000'000);
    makeFile(r, "C1001/$Archive/sub/y.pdf", 1, 1'700'000'000);
    makeFile(r, "big/exact.pdf", MaxFileSize, 1'700'000'008);
    makeFile(r, "big/over.pdf", MaxFileSize + 1, 1'700'000'000);
    makeFile(r, "C1001/2024/huge.pdf", MaxFileSize + 1, 1'700'000'000);  // first of the too large
#ifndef _WIN32
    // Names that cannot be keys: not UTF-8, or a "\" that reads as a
    // separator; and files that are not regular. Windows has no such names,
    // and wine shows links unlike Windows.
    makeFile(r, "C1001/bad\xFF.pdf", 1, 1'700'000'000);
    makeFile(r, "bad\xFE/x.pdf", 1, 1'700'000'000);
    makeFile(r, "C1001/a\\b.pdf", 1, 1'700'000'000);
    makeFile(r, "a\\b/x.pdf", 1, 1'700'000'000);
    stdfs::create_directories(r + "/links");
    ASSERT_EQ(symlink("../C1001/report.pdf", (r + "/links/file.pdf").c_str()), 0);
    ASSERT_EQ(symlink("../C1001", (r + "/links/dir").c_str()), 0);
    ASSERT_EQ(mkfifo((r + "/C1001/pipe.pdf").c_str(), 0644), 0);
#endif
    stdfs::create_directories(testutil::FsPath(r + "/C1001/folder.pdf"));
    // Deeper than the 260 characters of a plain Windows path.
    const std::string longName(120, 'L');
    makeFile(r, "long/" + longName + "/" + longName + "/" + longName + "/far.pdf", 9, 1'700'000'009);

    expected_ = {
        {"C1001/report.pdf", {5, 1'700'000'001}},
        {"C1001/2024/Invoices/Scan.2024.PDF", {7, 1'700'000'002}},
        {"C1001/notes.txt", {11, 1'700'000'003}},
        {"C1001/empty.pdf", {0, 1'700'000'004}},
        {"C1001/frac.pdf", {2, 1'700'000'005}},
        {"C1001/old.pdf", {2, -2}},
        {"C1001/Résumé.PDF", {4, 1'700'000'006}},
        {"C1001/Beleg \xF0\x9F\x98\x80.pdf", {6, 1'700'000'010}},
        {deep + "/deep.pdf", {1, 1'700'000'007}},
        {"big/exact.pdf", {MaxFileSize, 1'700'000'008}},
        {"long/" + longName + "/" + longName + "/" + longName + "/far.pdf", {9, 1'700'000'009}},
    };
  }

  TempDir dir_;
  std::string root_;
  FileTable expected_;
};

TEST_F(ScanTree, SnapshotHoldsExactlyTheWantedFiles) {
  auto snap = Scan(root_, DefaultExtensions);
  ASSERT_TRUE(snap.has_value()) << snap.error().text();
  EXPECT_EQ(*snap, expected_);
}

// The same rules hold on one thread and on several, and on file systems whose
// listings give no entry types (every type then comes from a stat).
TEST_F(ScanTree, SameSnapshotWithEveryWalk) {
  for (int threads : {1, 2, 8}) {
    for (bool ignoreTypes : {false, true}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, types ignored: " << ignoreTypes);
      fs::WalkOptions o;
      o.threads = threads;
      o.ignoreEntryTypes = ignoreTypes;
      auto snap = scanWith(root_, DefaultExtensions, o);
      ASSERT_TRUE(snap.has_value()) << snap.error().text();
      EXPECT_EQ(*snap, expected_);
    }
  }
}

// ScanChanges must report what Diff reports against a whole snapshot: a flag
// of a seen entry that is lost would remove a file from the service, and an
// unchanged file kept would be sent again on every pass. changed must hold
// the snapshot's values, which the pass records after an upload.
void expectChangesAsDiff(const std::string& root, const FileTable& table, const FileTable& snapshot,
                         const fs::WalkOptions& o) {
  auto got = scanChangesWith(root, DefaultExtensions, table, o);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  DiffResult want = Diff(table, snapshot);
  std::sort(want.changed.begin(), want.changed.end());
  std::sort(want.removed.begin(), want.removed.end());
  std::vector<std::string> changed;
  for (const auto& [path, st] : got->changed) {
    changed.push_back(path);
    auto it = snapshot.find(path);
    ASSERT_NE(it, snapshot.end()) << path;
    EXPECT_EQ(st, it->second) << path;
  }
  EXPECT_EQ(changed, want.changed);
  EXPECT_EQ(got->removed, want.removed);
}

TEST_F(ScanTree, ChangesAgainstATableAreWhatDiffFinds) {
  FileTable mixed = expected_;
  mixed["C1001/report.pdf"].Size = 6;                   // size differs
  mixed["C1001/notes.txt"].MTime = 1'700'000'000;       // time differs
  mixed["C1001/empty.pdf"] = FileState{-1, 0};          // marked for sending again
  mixed.erase("C1001/Résumé.PDF");                       // new
  mixed["C1001/gone.pdf"] = FileState{1, 1};             // removed
  mixed["0 before all/x.pdf"] = FileState{1, 1};         // removed, first key
  mixed["zz after all/x.pdf"] = FileState{1, 1};         // removed, last key
  mixed["big/over.pdf"] = FileState{MaxFileSize + 1, 1'700'000'000};  // left out by the scan
  FileTable allGone;
  for (const auto& [path, st] : expected_) allGone[path + ".old"] = st;
  const struct {
    const char* what;
    FileTable table;
  } cases[] = {
      {"in step", expected_}, {"empty table", {}}, {"mixed", mixed}, {"none left", allGone}};
  for (const auto& c : cases) {
    for (int threads : {1, 8}) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << threads << " threads");
      fs::WalkOptions o;
      o.threads = threads;
      expectChangesAsDiff(root_, c.table, expected_, o);
      // The page tells of the files left out for their size: every walker's
      // are counted, and the first in path order is named whichever walker
      // met it.
      auto got = scanChangesWith(root_, DefaultExtensions, c.table, o);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->tooLarge.count, 2);
      EXPECT_EQ(got->tooLarge.first, "C1001/2024/huge.pdf");
    }
  }
  // The entry point of the pass takes the same path.
  auto inStep = ScanChanges(root_, DefaultExtensions, expected_);
  ASSERT_TRUE(inStep.has_value());
  EXPECT_TRUE(inStep->changed.empty());
  EXPECT_TRUE(inStep->removed.empty());
}

// The root's text may end in separators; the keys do not change.
TEST_F(ScanTree, TrailingSeparatorsOnTheRoot) {
  for (const std::string& root : {root_ + "/", root_ + "//", root_ + testutil::kSep}) {
    SCOPED_TRACE(root);
    auto snap = Scan(root, DefaultExtensions);
    ASSERT_TRUE(snap.has_value()) << snap.error().text();
    EXPECT_EQ(*snap, expected_);
  }
}

// Walking sub-trees on several threads must give what one thread gives: a
// wide tree makes the walkers hand folders to each other, whose files are
// then moved into one table, none lost or taken twice. Names with bytes below
// "/" ("C1.old", "x y", "x-") and "é" put the files of a handed-off folder
// between files of the folder that handed it off.
TEST(ScanThreads, SameFilesOnAnyNumberOfThreads) {
  TempDir dir;
  FileTable expected;
  auto add = [&](const std::string& rel, int64_t size) {
    makeFile(dir.path(), rel, size, 1'600'000'000 + size);
    expected[rel] = FileState{size, 1'600'000'000 + size};
  };
  for (int c = 0; c < 40; ++c) {
    char cust[16];
    std::snprintf(cust, sizeof cust, "C%d", c);
    for (int y = 0; y < 3; ++y) {
      char rel[32];
      std::snprintf(rel, sizeof rel, "%s/%d/f.pdf", cust, 2020 + y);
      add(rel, c + y);
    }
    for (const char* rest : {".old/a.pdf", "-/a.pdf", "é/a.pdf", "/x y.pdf", "/x/z.pdf", "/x.pdf",
                             "/x-.pdf", "/xé.pdf", "/xé/b.pdf"}) {
      add(std::string(cust) + rest, c);
    }
  }
  class All : public fs::WalkFilter {
    bool enterDir(std::string_view) const override { return true; }
    bool takeFile(std::string_view) const override { return true; }
  } all;
  for (int threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    fs::WalkOptions o;
    o.threads = threads;
    auto walked = fs::walkTree(dir.path(), all, o);
    ASSERT_TRUE(walked.has_value()) << walked.error().text();
    EXPECT_EQ(*walked, expected);
    // Against a table with every third entry changed and every fifth gone,
    // the flags of the seen entries are set from several walkers.
    FileTable table;
    int i = 0;
    for (const auto& [path, st] : expected) {
      ++i;
      if (i % 5 == 0) continue;
      table[path] = i % 3 == 0 ? FileState{st.Size + 1, st.MTime} : st;
    }
    table["C3/x/gone.pdf"] = FileState{1, 1};
    expectChangesAsDiff(dir.path(), table, expected, o);
  }
}

// The root itself: its own name is not subject to the folder rule, a plain
// file gives an empty snapshot without error, a missing one fails.
void expectRoots(const std::vector<std::pair<std::string, std::optional<FileTable>>>& cases) {
  for (const auto& [root, want] : cases) {
    SCOPED_TRACE(root);
    auto snap = Scan(root, DefaultExtensions);
    ASSERT_EQ(snap.has_value(), want.has_value()) << (snap ? "" : snap.error().text());
    if (snap) {
      EXPECT_EQ(*snap, *want);
    } else {
      EXPECT_EQ(snap.error().text().rfind("open " + root + ": ", 0), 0u) << snap.error().text();
    }
  }
}

const FileTable kOne = {{"C1/x.pdf", {1, 1'700'000'000}}};

TEST(ScanRoot, Table) {
  TempDir dir;
  const std::string& d = dir.path();
  for (const char* name : {".hidden", "$data", "plain"}) {
    makeFile(d + "/" + name, "C1/x.pdf", 1, 1'700'000'000);
  }
  makeFile(d, "file.pdf", 1, 1'700'000'000);
  expectRoots({
      {d + "/.hidden", kOne},
      {d + "/$data", kOne},
      {d + "/plain", kOne},
      {d + "/file.pdf", FileTable{}},
      {d + "/missing", std::nullopt},
      {d + "/file.pdf/sub", std::nullopt},
      {"", std::nullopt},
  });
}

// Linux only: symbolic links, which wine shows unlike Windows, and folder
// permissions.
#ifndef _WIN32

// A root that is a link gives an empty snapshot, with or without a trailing
// separator (which would otherwise follow it).
TEST(ScanRoot, Links) {
  TempDir dir;
  const std::string& d = dir.path();
  makeFile(d + "/plain", "C1/x.pdf", 1, 1'700'000'000);
  ASSERT_EQ(symlink("plain", (d + "/link").c_str()), 0);
  expectRoots({{d + "/plain", kOne}, {d + "/link", FileTable{}}, {d + "/link/", FileTable{}}});
}

// Runs Scan(root) in a child process without the power to override
// permissions (as nobody when the tests run as root) and returns the keys it
// found, or "error: <text>".
std::vector<std::string> scanUnprivileged(const std::string& root) {
  int fds[2];
  if (pipe(fds) != 0) return {"pipe failed"};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(3);
    }
    std::string out;
    auto snap = Scan(root, DefaultExtensions);
    if (!snap) {
      out = "error: " + snap.error().text() + "\n";
    } else {
      for (const auto& [k, v] : *snap) out += k + "\n";
    }
    size_t off = 0;
    while (off < out.size()) {
      ssize_t n = write(fds[1], out.data() + off, out.size() - off);
      if (n <= 0) _exit(4);
      off += n;
    }
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {"child failed with " + std::to_string(status)};
  }
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = got.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(got.substr(start, end - start));
  }
  return lines;
}

// An unreadable sub-folder leaves out only its own files; an unreadable root
// is the scan's error.
TEST(ScanPermissions, UnreadableFolders) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string root = dir.path() + "/root";
  makeFile(root, "C1/a.pdf", 1, 1'700'000'000);
  makeFile(root, "C1/locked/b.pdf", 1, 1'700'000'000);
  makeFile(root, "C2/c.pdf", 1, 1'700'000'000);
  ASSERT_EQ(chmod((root + "/C1/locked").c_str(), 0), 0);

  EXPECT_EQ(scanUnprivileged(root), (std::vector<std::string>{"C1/a.pdf", "C2/c.pdf"}));

  ASSERT_EQ(chmod(root.c_str(), 0311), 0);  // can be passed through, not listed
  auto got = scanUnprivileged(root);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "error: open " + root + ": Permission denied");
}

#endif  // !_WIN32

// Diff finds new, changed (size or time) and re-send-marked paths, and the
// paths that have gone; an unchanged entry is in neither list.
TEST(Diff, Table) {
  struct Case {
    const char* what;
    FileTable table;
    FileTable snapshot;
    std::vector<std::string> changed;
    std::vector<std::string> removed;
  };
  const Case cases[] = {
      {"both empty", {}, {}, {}, {}},
      {"all new", {}, {{"a/1", {1, 1}}, {"b/2", {2, 2}}}, {"a/1", "b/2"}, {}},
      {"all gone", {{"a/1", {1, 1}}, {"b/2", {2, 2}}}, {}, {}, {"a/1", "b/2"}},
      {"unchanged", {{"a/1", {1, 1}}}, {{"a/1", {1, 1}}}, {}, {}},
      {"size differs", {{"a/1", {1, 1}}}, {{"a/1", {2, 1}}}, {"a/1"}, {}},
      {"time differs", {{"a/1", {1, 1}}}, {{"a/1", {1, 2}}}, {"a/1"}, {}},
      {"marked for resending", {{"a/1", {-1, 0}}}, {{"a/1", {0, 0}}}, {"a/1"}, {}},
      {"mixed",
       {{"a/keep", {1, 1}}, {"a/gone", {1, 1}}, {"b/old", {1, 1}}, {"c/z", {3, 3}}},
       {{"a/keep", {1, 1}}, {"a/new", {1, 1}}, {"b/old", {1, 9}}, {"d/y", {4, 4}}},
       {"a/new", "b/old", "d/y"},
       {"a/gone", "c/z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DiffResult d = Diff(c.table, c.snapshot);
    std::sort(d.changed.begin(), d.changed.end());
    std::sort(d.removed.begin(), d.removed.end());
    EXPECT_EQ(d.changed, c.changed);
    EXPECT_EQ(d.removed, c.removed);
  }
}

// The guard needs more than 20 removals that are more than half the table;
// it must not overflow on large counts.
TEST(TooManyGone, Table) {
  struct Case {
    int64_t removals, table;
    bool want;
  };
  const Case cases[] = {
      {20, 20, false},
      {21, 42, false},
      {21, 41, true},
      {21, 21, true},
      {0, 0, false},
      {20, 0, false},
      {int64_t{1} << 62, INT64_MAX, true},
      {INT64_MAX / 2, INT64_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.removals << " of " << c.table);
    EXPECT_EQ(TooManyGone(c.removals, c.table), c.want);
  }
}

}  // namespace
}  // namespace qv
