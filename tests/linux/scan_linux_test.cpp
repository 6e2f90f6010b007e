// The folder scan on what only Linux can hold or show alike: names that
// cannot be keys (bytes that are not UTF-8, a "\" that Windows reads as a
// separator), symbolic links and fifos, which wine shows unlike Windows, and
// folders whose permission bits keep the scan out.
#include "scan.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scan_cases.h"
#include "test_util.h"

namespace qv {
namespace {

using scancases::ExpectRoots;
using scancases::kOne;
using scancases::ScanTree;
using testutil::MakeFile;
using testutil::TempDir;

// Names that cannot be keys, and entries that are not regular files: a link
// to a wanted file, one to a folder of wanted files, and a fifo with a wanted
// name. Catches a scan that takes such a name as a key, follows a link, or
// takes a fifo for a file.
void addLinuxEntries(const std::string& r) {
  MakeFile(r, "C1001/bad\xFF.pdf", 1, 1'700'000'000);
  MakeFile(r, "bad\xFE/x.pdf", 1, 1'700'000'000);
  MakeFile(r, "C1001/a\\b.pdf", 1, 1'700'000'000);
  MakeFile(r, "a\\b/x.pdf", 1, 1'700'000'000);
  std::filesystem::create_directories(r + "/links");
  ASSERT_EQ(symlink("../C1001/report.pdf", (r + "/links/file.pdf").c_str()), 0);
  ASSERT_EQ(symlink("../C1001", (r + "/links/dir").c_str()), 0);
  ASSERT_EQ(mkfifo((r + "/C1001/pipe.pdf").c_str(), 0644), 0);
}

INSTANTIATE_TEST_SUITE_P(, ScanTree,
                         testing::Values(scancases::TreeExtras{"LinuxNamesLinksFifo", addLinuxEntries}),
                         scancases::TreeExtrasName);

// A root that is a link gives an empty snapshot, with or without a trailing
// separator (which would otherwise follow it).
TEST(ScanRoot, Links) {
  TempDir dir;
  const std::string& d = dir.path();
  MakeFile(d + "/plain", "C1/x.pdf", 1, 1'700'000'000);
  ASSERT_EQ(symlink("plain", (d + "/link").c_str()), 0);
  ExpectRoots({{d + "/plain", kOne}, {d + "/link", FileTable{}}, {d + "/link/", FileTable{}}});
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
      for (const auto& [k, v] : *snap) out += std::string(k) + "\n";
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
  MakeFile(root, "C1/a.pdf", 1, 1'700'000'000);
  MakeFile(root, "C1/locked/b.pdf", 1, 1'700'000'000);
  MakeFile(root, "C2/c.pdf", 1, 1'700'000'000);
  ASSERT_EQ(chmod((root + "/C1/locked").c_str(), 0), 0);

  EXPECT_EQ(scanUnprivileged(root), (std::vector<std::string>{"C1/a.pdf", "C2/c.pdf"}));

  ASSERT_EQ(chmod(root.c_str(), 0311), 0);  // can be passed through, not listed
  auto got = scanUnprivileged(root);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "error: open " + root + ": Permission denied");
}

}  // namespace
}  // namespace qv
