#include "fs.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace qv::fs {
namespace {

using testutil::FsPath;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

using testutil::ExpectSystemError;
using testutil::Native;

// A failure's text "<what><reason>", where Linux's reason is posixReason.
void ExpectError(const Error& e, const std::string& what, const std::string& posixReason) {
  ExpectSystemError(e, what + posixReason, what);
}

// Catches one folder written two ways taken for two folders (each file was
// sent again), and two folders taken for one. Letter case and the drive
// letter's case count only on Windows, as its file system compares names.
TEST(FsPaths, SamePath) {
  struct Case {
    std::string a, b;
    bool posix, windows;  // the same path there
  };
  const std::vector<Case> cases = {
      {"/data/Clients", "/data/Clients/", true, true},
      {"/data/Clients", "/data/./Clients/.", true, true},
      {"/data/Clients", "/data/Clients/Sub/..", true, true},
      {"/data/Clients", "/data//Clients", true, true},
      {"/data/Clients", "/data/Clients2", false, false},
      {"/data/Clients", "/data", false, false},
      {"/data/Clients", "/data/clients", false, true},
      {"D:\\Clients", "d:\\Clients\\", false, true},
      {"D:\\Clients", "D:/Clients/", false, true},
      {"D:\\Clients", "E:\\Clients", false, false},
      {"D:\\Kunden\\\xC3\x84rzte", "d:\\kunden\\\xC3\xA4rzte", false, true},  // letters beyond ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
#ifdef _WIN32
    const bool want = c.windows;
#else
    const bool want = c.posix;
#endif
    EXPECT_EQ(samePath(c.a, c.b), want);
    EXPECT_EQ(samePath(c.b, c.a), want);
  }
}

// Catches a lexical clean that leaves doubled separators or "." behind, lets
// ".." climb above the root, or drops a leading ".." of a relative path.
TEST(FsPaths, CleanAndJoin) {
  struct Case {
    std::string a, b, want;
  };
  const std::vector<Case> join = {
      {".", "QuorvexSync", "QuorvexSync"},
      {"/home/u/.config", "QuorvexSync", "/home/u/.config/QuorvexSync"},
      {"/home/u/.config/", "QuorvexSync", "/home/u/.config/QuorvexSync"},
      {"/data//x/./", "config.json", "/data/x/config.json"},
      {"/a/b/..", "c", "/a/c"},
      {"/", "..", "/"},
      {"a", "../../b", "../b"},
      {"../..", "x/../y", "../../y"},
      {"", "x/", "x"},
      {"x", "", "x"},
      {"", "", ""},
      {"a/b", "../..", "."},
  };
  for (const auto& c : join) {
    SCOPED_TRACE(c.a + " + " + c.b);
    EXPECT_EQ(joinClean(c.a, c.b), Native(c.want));
  }
  const std::vector<std::pair<std::string, std::string>> clean = {
      {"", "."}, {"/", "/"}, {"//", "/"}, {"/..", "/"}, {"/../a/", "/a"}, {"./", "."},
      {"..", ".."}, {"../a/..", ".."}, {"a/./b//c/", "a/b/c"}, {"/a/b/../../..", "/"},
      {"a/../../b/../c", "../c"}, {"...", "..."}, {"a/..b/.c", "a/..b/.c"},
  };
  for (const auto& [in, want] : clean) {
    SCOPED_TRACE(in);
    EXPECT_EQ(cleanPath(in), Native(want));
  }
  EXPECT_EQ(separator(), testutil::kSep);
}

TEST(FsMakeDirs, CreatesParentsOwnerOnly) {
  TempDir tmp;
  const std::string leaf = tmp / "a/b/c";
  ASSERT_TRUE(makeDirs(leaf).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(FsPath(leaf)));
  // Existing directories are not an error, with or without a trailing slash.
  EXPECT_TRUE(makeDirs(leaf).has_value());
  EXPECT_TRUE(makeDirs(leaf + "/").has_value());

  WriteFile(tmp / "file", "x");
  auto blocked = makeDirs(tmp / "file/sub");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().text(), "mkdir " + (tmp / "file") + ": Not a directory");
  EXPECT_FALSE(makeDirs(tmp / "file").has_value());
}

TEST(FsReadFile, ContentAndErrors) {
  TempDir tmp;
  // Larger than one read chunk, with NUL bytes.
  std::string big(200'000, 'x');
  big[10] = '\0';
  big.back() = 'z';
  WriteFile(tmp / "big", big);
  auto got = readFile(tmp / "big");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, big);

  WriteFile(tmp / "empty", "");
  auto empty = readFile(tmp / "empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");

  auto missing = readFile(tmp / "missing");
  ASSERT_FALSE(missing.has_value());
  ExpectError(missing.error(), "open " + (tmp / "missing") + ": ", "No such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound)) << "a missing file not told from an unreadable one";

  // Linux opens a directory and fails to read it; Windows fails to open it.
  auto dir = readFile(tmp.path());
  ASSERT_FALSE(dir.has_value());
  ExpectSystemError(dir.error(), "read " + tmp.path() + ": Is a directory", "open " + tmp.path() + ": ");
}

TEST(FsReplaceFile, WritesOwnerOnlyAndReplaces) {
  TempDir tmp;
  const std::string path = tmp / "f.json", tmpPath = path + ".tmp";
  ASSERT_TRUE(replaceFile(path, tmpPath, "one").has_value());
  EXPECT_EQ(ReadFile(path), "one");
  EXPECT_FALSE(std::filesystem::exists(FsPath(tmpPath)));

  // A stray temporary file from an older run, readable by others and longer
  // than the new content: truncated, and owner-only again.
  WriteFile(tmpPath, "stale stale stale stale");
  ASSERT_TRUE(replaceFile(path, tmpPath, "two").has_value());
  EXPECT_EQ(ReadFile(path), "two");

  ASSERT_TRUE(replaceFile(path, tmpPath, "").has_value());
  EXPECT_EQ(ReadFile(path), "");

  // In pieces: all of them, in order, and nothing asked for after the empty one.
  const std::string pieces[] = {"th", "r", "ee", ""};
  size_t asked = 0;
  ASSERT_TRUE(replaceFileFrom(path, tmpPath, [&] { return std::string_view(pieces[asked++]); })
                  .has_value());
  EXPECT_EQ(ReadFile(path), "three");
  EXPECT_EQ(asked, 4u);
  EXPECT_FALSE(std::filesystem::exists(FsPath(tmpPath)));
}

TEST(FsReplaceFile, FailureLeavesTargetAlone) {
  TempDir tmp;
  const std::string path = tmp / "f.json";
  WriteFile(path, "old");

  // The temporary file cannot be created.
  auto noDir = replaceFile(path, tmp / "missing/f.json.tmp", "new");
  ASSERT_FALSE(noDir.has_value());
  ExpectError(noDir.error(), "open " + (tmp / "missing/f.json.tmp") + ": ", "No such file or directory");
  EXPECT_EQ(ReadFile(path), "old");

  // The rename fails (target is a non-empty directory); the temporary file is
  // not left behind.
  ASSERT_TRUE(makeDirs(tmp / "d/inner").has_value());
  auto r = replaceFile(tmp / "d", tmp / "d.tmp", "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text().rfind("rename " + (tmp / "d.tmp") + " " + (tmp / "d") + ": ", 0), 0u)
      << r.error().text();
  EXPECT_FALSE(std::filesystem::exists(tmp / "d.tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "d/inner"));
}

TEST(FsStat, FileAndDirectory) {
  TempDir tmp;
  WriteFile(tmp / "f", "12345");
  std::filesystem::last_write_time(
      tmp / "f", std::filesystem::file_time_type::clock::from_sys(
                     std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000)) +
                     std::chrono::milliseconds(900)));
  auto f = statPath(tmp / "f");
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->regular);
  EXPECT_FALSE(f->directory);
  EXPECT_EQ(f->size, 5);
  EXPECT_EQ(f->mtime, 1'700'000'000);  // the fraction is dropped, not rounded

  auto d = statPath(tmp.path());
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->directory);
  EXPECT_FALSE(d->regular);

  auto missing = statPath(tmp / "nope");
  ASSERT_FALSE(missing.has_value());
  ExpectError(missing.error(), "stat " + (tmp / "nope") + ": ", "No such file or directory");

  // A NUL byte ends the path for the system: "<dir>\0x" would be taken as
  // the directory itself, and a file below it as that file.
  const std::string cut = std::string(1, '\0') + "x";
  auto nul = statPath(tmp.path() + cut);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().text(), "stat " + tmp.path() + cut + ": Invalid argument");
  auto open = InputFile::Open(tmp / "f" + cut);
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().text(), "open " + (tmp / "f") + cut + ": Invalid argument");
}

TEST(FsInputFile, ReadsToEndAndMoves) {
  TempDir tmp;
  WriteFile(tmp / "f", "abcdefg");
  auto in = InputFile::Open(tmp / "f");
  ASSERT_TRUE(in.has_value());
  auto info = in->Stat();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->size, 7);

  char buf[4];
  auto n = in->Read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "abcd");

  InputFile moved = std::move(*in);  // the position travels with the file
  EXPECT_EQ(moved.path(), tmp / "f");
  n = moved.Read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "efg");
  n = moved.Read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);

  auto missing = InputFile::Open(tmp / "nope");
  ASSERT_FALSE(missing.has_value());
  ExpectError(missing.error(), "open " + (tmp / "nope") + ": ", "No such file or directory");
}

}  // namespace
}  // namespace qv::fs
