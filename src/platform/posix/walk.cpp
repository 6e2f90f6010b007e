// The tree walk on Linux: getdents64 listings (entry types from d_type),
// openat with O_NOFOLLOW|O_DIRECTORY for every folder, fstatat with
// AT_SYMLINK_NOFOLLOW for the files that are recorded.

#include "platform_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/walk_tasks.h"

namespace qv::fs {

namespace {

// The record layout of getdents64 (the kernel's, not glibc's struct dirent).
struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

constexpr size_t kListingBuffer = 32 * 1024;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool isDotOrDotDot(const char* n) {
  return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'));
}

int availableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

// One entry of a listing that the walk takes, its name kept in Level::names.
struct Entry {
  uint32_t off;
  uint32_t len;
  enum Kind : uint8_t { kFile, kFileWithStat, kDir } kind;
  int64_t size;   // kFileWithStat only
  int64_t mtime;  // kFileWithStat only
};

// The taken entries of the folder being walked at one depth.
struct Level {
  std::vector<Entry> entries;
  std::vector<char> names;  // each name followed by a NUL
};

// Lists one folder by its open handle: getdents64 into a buffer of its
// own, the taken entries of each depth kept in a Level.
class PosixLister {
 public:
  using Dir = int;
  PosixLister() : listing_(std::make_unique<char[]>(kListingBuffer)) {}

  // Lists the folder open as fd. Returns 0, or the errno of a failed
  // listing of fd itself; failures further down are skipped.
  unsigned long list(walk::Walker<PosixLister>& w, int fd, int depth);
  static void release(int fd) { close(fd); }

 private:
  Level& level(int depth) {
    while (levels_.size() <= static_cast<size_t>(depth)) levels_.emplace_back();
    return levels_[depth];
  }

  std::unique_ptr<char[]> listing_;
  std::deque<Level> levels_;  // a deque: references stay valid as it grows
};

unsigned long PosixLister::list(walk::Walker<PosixLister>& w, int fd, int depth) {
  const WalkOptions& o = w.options();
  const walk::DepthRules here = walk::depthRules(o, depth);
  Level& lv = level(depth);
  lv.entries.clear();
  lv.names.clear();
  char* buf = listing_.get();
  int err = 0;
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf, kListingBuffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;  // what was read so far still counts
      break;
    }
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<LinuxDirent64*>(buf + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      if (isDotOrDotDot(name)) continue;
      const std::string_view sv(name, std::strlen(name));
      Entry e{0, static_cast<uint32_t>(sv.size()), Entry::kFile, 0, 0};
      const int type = o.ignoreEntryTypes ? int{DT_UNKNOWN} : int{d->d_type};
      switch (type) {
        case DT_REG:
          if (!here.files || !w.filter().takeFile(sv)) continue;
          break;
        case DT_DIR:
          if (!here.dirs || !w.filter().enterDir(sv)) continue;
          e.kind = Entry::kDir;
          break;
        case DT_UNKNOWN: {
          // The file system gives no type: look at the entry once if either
          // rule could take it.
          const bool asFile = here.files && w.filter().takeFile(sv);
          const bool asDir = here.dirs && w.filter().enterDir(sv);
          struct stat st;
          if ((!asFile && !asDir) || fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          if (asFile && S_ISREG(st.st_mode)) {
            e.kind = Entry::kFileWithStat;
            e.size = st.st_size;
            e.mtime = st.st_mtim.tv_sec;
          } else if (asDir && S_ISDIR(st.st_mode)) {
            e.kind = Entry::kDir;
          } else {
            continue;
          }
          break;
        }
        default:  // links, devices, pipes, sockets
          continue;
      }
      e.off = static_cast<uint32_t>(lv.names.size());
      lv.names.insert(lv.names.end(), sv.begin(), sv.end());
      lv.names.push_back('\0');
      lv.entries.push_back(e);
    }
  }

  const char* base = lv.names.data();
  walk::sortInPathOrder(
      lv.entries, [base](const Entry& e) { return std::string_view(base + e.off, e.len); },
      [](const Entry& e) { return e.kind == Entry::kDir; });

  for (const Entry& e : lv.entries) {
    const char* name = lv.names.data() + e.off;
    const std::string_view sv(name, e.len);
    switch (e.kind) {
      case Entry::kFile: {
        struct stat st;
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) break;  // vanished
        if (!S_ISREG(st.st_mode)) break;                               // replaced since
        // tv_sec: the whole second at or before the time, also before 1970.
        w.record(sv, st.st_size, st.st_mtim.tv_sec);
        break;
      }
      case Entry::kFileWithStat:
        w.record(sv, e.size, e.mtime);
        break;
      case Entry::kDir: {
        int child = openat(fd, name, kDirFlags);
        if (child >= 0) w.enter(child, sv, depth);
        break;
      }
    }
  }
  return err;
}

// The root without trailing separators ("/" stays "/"), so that O_NOFOLLOW
// applies to its last component: "link/" would otherwise follow the link.
std::string trimRoot(const std::string& root) {
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

}  // namespace

Result<FileTable> walkTree(const std::string& root, const WalkFilter& filter,
                           const WalkOptions& options) {
  const std::string path = trimRoot(root);
  int fd = open(path.c_str(), kDirFlags | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      // A link or a non-directory gives an empty result; a path that cannot
      // be looked up at all (a missing or non-directory parent) is an error.
      struct stat st;
      if (lstat(path.c_str(), &st) == 0) return FileTable{};
      err = errno;
    }
    return Fail(ErrnoError("open " + root, err));
  }

  const int threads = walk::walkThreads(options, availableProcessors());
  FileTable result;
  const unsigned long rootErr = walk::walkAll<PosixLister>(fd, filter, options, threads, result);
  close(fd);
  if (rootErr != 0) return Fail(ErrnoError("read " + root, static_cast<int>(rootErr)));
  return result;
}

}  // namespace qv::fs
