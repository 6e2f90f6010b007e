// The file layer's Linux rules: owner-only permission bits on the folders and
// files it makes, whatever an earlier file had, and a parent folder the
// process may not write into. Linux only: Windows has no permission bits (the
// per-user folder keeps others out).
#include "fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "test_util.h"

namespace qv::fs {
namespace {

using testutil::Mode;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// Folders or files that others may read: every folder makeDirs makes, and a
// replaced file, also when a stray temporary file of an older run was
// readable by others.
TEST(FsPermissions, OwnerOnly) {
  TempDir tmp;
  ASSERT_TRUE(makeDirs(tmp / "a/b/c").has_value());
  for (const char* d : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(Mode(tmp / d), 0700);
  }

  const std::string path = tmp / "f.json", tmpPath = path + ".tmp";
  ASSERT_TRUE(replaceFile(path, tmpPath, "one").has_value());
  EXPECT_EQ(Mode(path), 0600);
  WriteFile(tmpPath, "stale stale stale stale");
  ASSERT_EQ(::chmod(tmpPath.c_str(), 0644), 0);
  ASSERT_TRUE(replaceFile(path, tmpPath, "two").has_value());
  EXPECT_EQ(ReadFile(path), "two");
  EXPECT_EQ(Mode(path), 0600);

  const std::string_view pieces[] = {"th", "ree", ""};
  size_t asked = 0;
  ASSERT_TRUE(replaceFileFrom(path, tmpPath, [&] { return pieces[asked++]; }).has_value());
  EXPECT_EQ(Mode(path), 0600);
}

TEST(FsMakeDirs, UnwritableParentFails) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  TempDir tmp;
  ASSERT_TRUE(makeDirs(tmp / "ro").has_value());
  ::chmod((tmp / "ro").c_str(), 0500);
  auto r = makeDirs(tmp / "ro/x/y");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "mkdir " + (tmp / "ro/x") + ": Permission denied");
  ::chmod((tmp / "ro").c_str(), 0700);
}

}  // namespace
}  // namespace qv::fs
