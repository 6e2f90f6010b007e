// Tests of the file-name rule, the folder scan on fixture trees (the tree
// with every rule of the scan, as both systems hold it, is in scan_cases.h),
// and the pure comparisons of a pass.

#include "scan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform_walk.h"
#include "scan_cases.h"
#include "test_util.h"

namespace qv {
namespace {

using scancases::ExpectChangesAsDiff;
using scancases::ExpectRoots;
using scancases::kOne;
using scancases::ScanTree;
using testutil::MakeFile;
using testutil::TempDir;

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

// The tree as both systems can hold it.
INSTANTIATE_TEST_SUITE_P(, ScanTree, testing::Values(scancases::TreeExtras{"Portable", nullptr}),
                         scancases::TreeExtrasName);

// Walking sub-trees on several threads must give what one thread gives: a
// wide tree makes the walkers hand folders to each other, whose files are
// then moved into one table, none lost or taken twice. Names with bytes below
// "/" ("C1.old", "x y", "x-") and "é" put the files of a handed-off folder
// between files of the folder that handed it off.
TEST(ScanThreads, SameFilesOnAnyNumberOfThreads) {
  TempDir dir;
  FileTable expected;
  auto add = [&](const std::string& rel, int64_t size) {
    MakeFile(dir.path(), rel, size, 1'600'000'000 + size);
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
    ExpectChangesAsDiff(dir.path(), table, expected, o);
  }
}

// The scan limited to some folders, on a tree that was in step with the
// table before the case's change. Catches a limited scan that reads paths
// outside its folders as gone, takes "A b/..." for a path below "A", counts
// a folder named twice (or inside another) twice, misses a folder made or
// removed, walks into a folder the whole scan skips, or is not the whole scan
// when the root is among its folders.
TEST(ScanChangesIn, Table) {
  const char* const inStep[] = {"A/2026/a.pdf", "A/2026/b.pdf", "A b/2026/d.pdf",
                                "B/2026/c.pdf", "C/2026/Sub/e.pdf"};
  struct Case {
    const char* what;
    std::function<void(const std::string& root)> change;
    std::vector<std::string> folders;
    std::vector<std::string> changed, removed;
  };
  auto gone = [](const std::string& root, const char* rel) {
    std::filesystem::remove_all(testutil::FsPath(root) / testutil::FsPath(rel));
  };
  const Case cases[] = {
      {"a file changed in one folder, one removed in another",
       [&](const std::string& r) {
         MakeFile(r, "A/2026/a.pdf", 7, 1'700'000'000);
         gone(r, "B/2026/c.pdf");
       },
       {"A/2026", "B"}, {"A/2026/a.pdf"}, {"B/2026/c.pdf"}},
      {"a sibling that shares the name's start is outside",
       [&](const std::string& r) { gone(r, "A b/2026/d.pdf"); }, {"A"}, {}, {}},
      {"a folder named twice and inside another counts once",
       [&](const std::string& r) {
         gone(r, "A/2026/b.pdf");
         MakeFile(r, "A/2026/n.pdf", 1, 1'700'000'000);
       },
       {"A/2026", "A", "A/2026"}, {"A/2026/n.pdf"}, {"A/2026/b.pdf"}},
      {"a folder made",
       [&](const std::string& r) { MakeFile(r, "N/2026/x/f.pdf", 3, 1'700'000'000); },
       {"N"}, {"N/2026/x/f.pdf"}, {}},
      {"a folder removed, named by its parent or itself",
       [&](const std::string& r) { gone(r, "C/2026/Sub"); }, {"C/2026", "C/2026/Sub"}, {},
       {"C/2026/Sub/e.pdf"}},
      {"a folder the scan skips holds nothing",
       [&](const std::string& r) { MakeFile(r, ".git/2026/h.pdf", 1, 1'700'000'000); }, {".git"},
       {}, {}},
      {"the root among the folders walks everything",
       [&](const std::string& r) {
         gone(r, "B/2026/c.pdf");
         MakeFile(r, "A b/2026/new.pdf", 1, 1'700'000'000);
       },
       {"A", ""}, {"A b/2026/new.pdf"}, {"B/2026/c.pdf"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    TempDir dir;
    FileTable table;
    for (const char* rel : inStep) {
      MakeFile(dir.path(), rel, 1, 1'600'000'000);
      table[rel] = FileState{1, 1'600'000'000};
    }
    tc.change(dir.path());
    auto got = ScanChangesIn(dir.path(), DefaultExtensions, table, PassScope::Folders(tc.folders));
    ASSERT_TRUE(got.has_value()) << got.error().text();
    std::vector<std::string> changed;
    for (const auto& [path, st] : got->changed) changed.emplace_back(path);
    EXPECT_EQ(changed, tc.changed);
    EXPECT_EQ(got->removed, tc.removed);
  }
  // A root that cannot be opened fails as the whole scan does.
  TempDir dir;
  auto missing = ScanChangesIn(dir.path() + "/none", DefaultExtensions, FileTable{},
                               PassScope::Folders({"A"}));
  EXPECT_FALSE(missing.has_value());
}

// The root itself: its own name is not subject to the folder rule, a plain
// file gives an empty snapshot without error, a missing one fails.
TEST(ScanRoot, Table) {
  TempDir dir;
  const std::string& d = dir.path();
  for (const char* name : {".hidden", "$data", "plain"}) {
    MakeFile(d + "/" + name, "C1/x.pdf", 1, 1'700'000'000);
  }
  MakeFile(d, "file.pdf", 1, 1'700'000'000);
  ExpectRoots({
      {d + "/.hidden", kOne},
      {d + "/$data", kOne},
      {d + "/plain", kOne},
      {d + "/file.pdf", FileTable{}},
      {d + "/missing", std::nullopt},
      {d + "/file.pdf/sub", std::nullopt},
      {"", std::nullopt},
  });
}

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
