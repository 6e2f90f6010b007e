// The folder scan's cases and checks that the portable scan test and the
// Linux-only one share: the tree with every rule of the scan and its cases
// (ScanTree, which each program instantiates with the entries its system adds
// to that tree), the comparison of ScanChanges with Diff, and the check of a
// scan's root. Include it in one source file of a test program.
#pragma once

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform_walk.h"
#include "scan.h"
#include "test_util.h"

namespace qv {

// Readable failures: "{size, mtime}" instead of the object's bytes.
inline void PrintTo(const FileState& s, std::ostream* os) { *os << "{" << s.Size << ", " << s.MTime << "}"; }

namespace scancases {

// ScanChanges must report what Diff reports against a whole snapshot: a flag
// of a seen entry that is lost would remove a file from the service, and an
// unchanged file kept would be sent again on every pass. changed must hold
// the snapshot's values, which the pass records after an upload.
inline void ExpectChangesAsDiff(const std::string& root, const FileTable& table, const FileTable& snapshot,
                                const fs::WalkOptions& o) {
  auto got = scanChangesWith(root, DefaultExtensions, table, o);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  DiffResult want = Diff(table, snapshot);
  std::sort(want.changed.begin(), want.changed.end());
  std::sort(want.removed.begin(), want.removed.end());
  std::vector<std::string> changed;
  for (const auto& [path, st] : got->changed) {
    changed.emplace_back(path);
    auto it = snapshot.find(path);
    ASSERT_NE(it, snapshot.end()) << path;
    EXPECT_EQ(st, it->second) << path;
  }
  EXPECT_EQ(changed, want.changed);
  EXPECT_EQ(got->removed, want.removed);
}

// Scan(root) gives the table of each case, or, for nullopt, fails with
// "open <root>: <reason>".
inline void ExpectRoots(const std::vector<std::pair<std::string, std::optional<FileTable>>>& cases) {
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

// The snapshot of a root that holds the one file C1/x.pdf (1 byte, at
// 1'700'000'000).
inline const FileTable kOne = {{"C1/x.pdf", {1, 1'700'000'000}}};

// Entries that a system adds to the tree below, none of which may be in a
// snapshot; add is null when there are none.
struct TreeExtras {
  const char* name;  // the cases' suffix in the test list
  void (*add)(const std::string& root);
};

// Readable test lists and failures: the name, not the object's bytes.
inline void PrintTo(const TreeExtras& e, std::ostream* os) { *os << e.name; }
inline std::string TreeExtrasName(const testing::TestParamInfo<TreeExtras>& info) { return info.param.name; }

// One tree with every rule of the scan; the snapshot must be exactly the
// expected table, so a file that slips in is caught as well as one missing.
class ScanTree : public testing::TestWithParam<TreeExtras> {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "/root";
    const std::string& r = root_;
    using testutil::MakeFile;
    MakeFile(r, "report.pdf", 3, 1'700'000'000);  // directly in the root
    MakeFile(r, "C1001/report.pdf", 5, 1'700'000'001);
    MakeFile(r, "C1001/2024/Invoices/Scan.2024.PDF", 7, 1'700'000'002);
    MakeFile(r, "C1001/notes.txt", 11, 1'700'000'003);
    MakeFile(r, "C1001/README", 1, 1'700'000'000);
    MakeFile(r, "C1001/photo.gif", 1, 1'700'000'000);
    MakeFile(r, "C1001/desktop.ini", 1, 1'700'000'000);
    MakeFile(r, "C1001/.hidden.pdf", 1, 1'700'000'000);
    MakeFile(r, "C1001/empty.pdf", 0, 1'700'000'004);
    MakeFile(r, "C1001/frac.pdf", 2, 1'700'000'005, 900'000'000);  // .9 s is dropped
    MakeFile(r, "C1001/old.pdf", 2, -2, 500'000'000);  // 1969: the second before
    MakeFile(r, "C1001/Résumé.PDF", 4, 1'700'000'006);
    // beyond the 16-bit range: a surrogate pair in a Windows listing
    MakeFile(r, "C1001/Beleg \xF0\x9F\x98\x80.pdf", 6, 1'700'000'010);
    std::string deep = "d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11";
    MakeFile(r, deep + "/deep.pdf", 1, 1'700'000'007);  // 11 separators
    MakeFile(r, deep + "/d12/deeper.pdf", 1, 1'700'000'000);
    MakeFile(r, ".git/C/x.pdf", 1, 1'700'000'000);
    MakeFile(r, "C1001/.git/x.pdf", 1, 1'700'000'000);
    MakeFile(r, "$RECYCLE.BIN/C/x.pdf", 1, 1'700'000'000);
    MakeFile(r, "C1001/$Archive/x.pdf", 1, 1'700'000'000);
    MakeFile(r, "C1001/$Archive/sub/y.pdf", 1, 1'700'000'000);
    MakeFile(r, "big/exact.pdf", MaxFileSize, 1'700'000'008);
    MakeFile(r, "big/over.pdf", MaxFileSize + 1, 1'700'000'000);
    MakeFile(r, "C1001/2024/huge.pdf", MaxFileSize + 1, 1'700'000'000);  // first of the too large
    std::filesystem::create_directories(testutil::FsPath(r + "/C1001/folder.pdf"));
    // Deeper than the 260 characters of a plain Windows path.
    const std::string longName(120, 'L');
    MakeFile(r, "long/" + longName + "/" + longName + "/" + longName + "/far.pdf", 9, 1'700'000'009);
    if (GetParam().add != nullptr) GetParam().add(r);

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

  testutil::TempDir dir_{"qv-scan"};
  std::string root_;
  FileTable expected_;
};

TEST_P(ScanTree, SnapshotHoldsExactlyTheWantedFiles) {
  auto snap = Scan(root_, DefaultExtensions);
  ASSERT_TRUE(snap.has_value()) << snap.error().text();
  EXPECT_EQ(*snap, expected_);
}

// The same rules hold on one thread and on several, and on file systems whose
// listings give no entry types (every type then comes from a stat).
TEST_P(ScanTree, SameSnapshotWithEveryWalk) {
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

TEST_P(ScanTree, ChangesAgainstATableAreWhatDiffFinds) {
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
  for (const auto& [path, st] : expected_) allGone[std::string(path) + ".old"] = st;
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
      ExpectChangesAsDiff(root_, c.table, expected_, o);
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
TEST_P(ScanTree, TrailingSeparatorsOnTheRoot) {
  for (const std::string& root : {root_ + "/", root_ + "//", root_ + testutil::kSep}) {
    SCOPED_TRACE(root);
    auto snap = Scan(root, DefaultExtensions);
    ASSERT_TRUE(snap.has_value()) << snap.error().text();
    EXPECT_EQ(*snap, expected_);
  }
}

}  // namespace scancases
}  // namespace qv
