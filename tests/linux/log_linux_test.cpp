// The log file's Linux rules: owner-only permission bits on the file it
// opens, whatever the file had before and whatever the umask. Linux only:
// Windows has no permission bits or umask (the per-user folder keeps others
// out).
#include "log.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "test_util.h"

namespace qv::log {
namespace {

using testutil::Mode;
using testutil::TempDir;
using testutil::WriteFile;

// A log file of an earlier run that others could read stays readable to
// them.
TEST(Open, ExistingFileBecomesOwnerOnly) {
  TempDir tmp;
  std::string path = tmp / "sync.log";
  WriteFile(path, "2025/12/01 08:00:00 live: an entry of the last run\n");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(Open(path).has_value());
  EXPECT_EQ(Mode(path), 0600);
}

TEST(Open, NewFileIsOwnerOnlyWhateverTheUmask) {
  TempDir tmp;
  std::string path = tmp / "sync.log";
  mode_t old = ::umask(0);
  Result<> r = Open(path);
  ::umask(old);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(Mode(path), 0600);
}

}  // namespace
}  // namespace qv::log
