// Watches the calls that make a replaced file durable. This program defines
// fsync and rename itself, so the file-system layer linked into it calls these
// recorders, which pass on to the C library.
#include <dlfcn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs.h"
#include "test_util.h"

namespace {

std::vector<std::string>& Events() {
  static std::vector<std::string> events;
  return events;
}

std::string PathOfFd(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?";
}

}  // namespace

extern "C" int fsync(int fd) {
  struct stat st {};
  fstat(fd, &st);
  std::string e = "fsync " + PathOfFd(fd);
  if (S_ISREG(st.st_mode)) e += " size " + std::to_string(st.st_size);
  Events().push_back(e);
  using Fn = int (*)(int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  Events().push_back(std::string("rename ") + from + " " + to);
  using Fn = int (*)(const char*, const char*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "rename"));
  return real(from, to);
}

namespace qv::fs {
namespace {

// Catches a save that renames before the data is on disk (a power cut then
// leaves an empty file under the real name), flushes before its last piece is
// written, or never flushes the directory (the rename itself may then be
// lost).
TEST(FsDurability, FlushesFileBeforeRenameAndDirectoryAfter) {
  testutil::TempDir tmp;
  const std::string dir = std::filesystem::canonical(tmp.path()).string();
  const std::string path = dir + "/config.json";
  const std::vector<std::string> pieces = {"{\n", " \"a\": 1", "\n}"};
  const std::string bytes = "{\n \"a\": 1\n}";
  const std::vector<std::string> want = {
      "fsync " + path + ".tmp size " + std::to_string(bytes.size()),
      "rename " + path + ".tmp " + path,
      "fsync " + dir,
  };

  Events().clear();
  ASSERT_TRUE(replaceFile(path, path + ".tmp", bytes).has_value());
  EXPECT_EQ(Events(), want);

  Events().clear();
  size_t next = 0;
  ASSERT_TRUE(replaceFileFrom(path, path + ".tmp", [&]() -> std::string_view {
                return next < pieces.size() ? std::string_view(pieces[next++]) : std::string_view();
              }).has_value());
  EXPECT_EQ(Events(), want);
}

}  // namespace
}  // namespace qv::fs
