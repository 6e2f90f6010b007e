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

#include "mutex.h"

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
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// A folder handed from one walker to another: its open handle (owned by the
// task), its relative path with a trailing "/", and the task's number, by
// which its files are found when the result is put together.
struct Task {
  int fd = -1;
  std::string prefix;
  int depth = 0;
  int64_t id = 0;
};

// What the walkers of one walkTree call share.
struct Shared {
  Shared(const WalkFilter& f, const WalkOptions& o, int n) : filter(f), options(o), threads(n) {}

  const WalkFilter& filter;
  const WalkOptions& options;
  const int threads;

  Mutex mu;
  CondVar cv;
  std::deque<Task> queue GUARDED_BY(mu);
  int pending GUARDED_BY(mu) = 0;     // tasks queued or being walked
  int64_t nextId GUARDED_BY(mu) = 1;  // 0 is the root
  // The queue's length, read without the lock to decide whether to hand a
  // folder off, so that walkers do not take the lock for every folder.
  std::atomic<int> queued{0};
};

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

class Walker {
 public:
  explicit Walker(Shared& shared)
      : s_(shared), listing_(std::make_unique<char[]>(kListingBuffer)) {}

  // Walks the folder open as fd, whose relative path (with a trailing "/",
  // empty for the root) is prefix_, and records its files in the current
  // task's table. Returns 0, or the errno of a failed listing of fd itself;
  // failures further down are skipped.
  int walkDir(int fd, int depth);

  // Walks the root (task 0).
  int walkRoot(int fd);

  // Takes tasks from the queue until no task is queued or being walked.
  void runTasks();

  // What one task recorded: its files, and the tasks it handed off, each
  // with the number of the task's own files that sort before it.
  struct TaskFiles {
    int64_t id = 0;
    FileTable files;
    std::vector<std::pair<size_t, int64_t>> handedOff;
  };
  std::deque<TaskFiles> tasks;  // a deque: current_ stays valid as it grows

 private:
  void record(std::string_view name, int64_t size, int64_t mtime);
  void enter(int child, std::string_view name, int depth);
  bool handOff(int child, std::string_view name, int depth);
  void startTask(int64_t id);
  void finishTask();
  Level& level(int depth) {
    while (levels_.size() <= static_cast<size_t>(depth)) levels_.emplace_back();
    return levels_[depth];
  }

  Shared& s_;
  std::string prefix_;
  std::unique_ptr<char[]> listing_;
  std::deque<Level> levels_;  // a deque: references stay valid as it grows
  TaskFiles* current_ = nullptr;
};

int Walker::walkDir(int fd, int depth) {
  const WalkOptions& o = s_.options;
  const bool filesHere = depth >= o.minSeparators && depth <= o.maxSeparators;
  const bool dirsHere = depth + 1 <= o.maxSeparators;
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
      const int type = s_.options.ignoreEntryTypes ? int{DT_UNKNOWN} : int{d->d_type};
      switch (type) {
        case DT_REG:
          if (!filesHere || !s_.filter.takeFile(sv)) continue;
          break;
        case DT_DIR:
          if (!dirsHere || !s_.filter.enterDir(sv)) continue;
          e.kind = Entry::kDir;
          break;
        case DT_UNKNOWN: {
          // The file system gives no type: look at the entry once if either
          // rule could take it.
          const bool asFile = filesHere && s_.filter.takeFile(sv);
          const bool asDir = dirsHere && s_.filter.enterDir(sv);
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

  // Sorted by name, a folder's name counting as if followed by "/": then the
  // paths come out in the byte order of the whole relative path, since all
  // paths below folder "x" begin with "x/".
  const char* base = lv.names.data();
  std::sort(lv.entries.begin(), lv.entries.end(), [base](const Entry& a, const Entry& b) {
    const size_t m = std::min(a.len, b.len);
    if (int c = std::memcmp(base + a.off, base + b.off, m); c != 0) return c < 0;
    auto next = [base, m](const Entry& e) -> int {
      if (e.len > m) return static_cast<unsigned char>(base[e.off + m]);
      return e.kind == Entry::kDir ? '/' : -1;
    };
    return next(a) < next(b);
  });

  for (const Entry& e : lv.entries) {
    const char* name = lv.names.data() + e.off;
    const std::string_view sv(name, e.len);
    switch (e.kind) {
      case Entry::kFile: {
        struct stat st;
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) break;  // vanished
        if (!S_ISREG(st.st_mode)) break;                               // replaced since
        record(sv, st.st_size, st.st_mtim.tv_sec);
        break;
      }
      case Entry::kFileWithStat:
        record(sv, e.size, e.mtime);
        break;
      case Entry::kDir: {
        int child = openat(fd, name, kDirFlags);
        if (child >= 0) enter(child, sv, depth);
        break;
      }
    }
  }
  return err;
}

void Walker::record(std::string_view name, int64_t size, int64_t mtime) {
  // mtime is tv_sec: the whole second at or before the time, also before 1970.
  if (size > s_.options.maxSize) return;
  size_t base = prefix_.size();
  prefix_.append(name);
  if (s_.filter.keepFile(prefix_, size, mtime)) {
    // The walk meets a task's files in path order: each lands at the end.
    current_->files.emplace_hint(current_->files.end(), prefix_, FileState{size, mtime});
  }
  prefix_.resize(base);
}

void Walker::enter(int child, std::string_view name, int depth) {
  if (handOff(child, name, depth)) return;
  size_t base = prefix_.size();
  prefix_.append(name);
  prefix_.push_back('/');
  walkDir(child, depth + 1);  // a sub-folder that cannot be listed gives nothing more
  close(child);
  prefix_.resize(base);
}

bool Walker::handOff(int child, std::string_view name, int depth) {
  // Keep a few folders queued for walkers that run dry, and no more: each
  // queued folder holds an open handle.
  const int limit = 2 * s_.threads;
  if (s_.threads <= 1 || s_.queued.load(std::memory_order_relaxed) >= limit) return false;
  Task t;
  t.fd = child;
  t.prefix.reserve(prefix_.size() + name.size() + 1);
  t.prefix.append(prefix_).append(name).push_back('/');
  t.depth = depth + 1;
  {
    MutexLock lock(s_.mu);
    if (s_.queue.size() >= static_cast<size_t>(limit)) return false;
    t.id = s_.nextId++;
    current_->handedOff.emplace_back(current_->files.size(), t.id);
    s_.queue.push_back(std::move(t));
    s_.queued.store(static_cast<int>(s_.queue.size()), std::memory_order_relaxed);
    ++s_.pending;
  }
  s_.cv.NotifyOne();
  return true;
}

void Walker::startTask(int64_t id) {
  tasks.emplace_back();
  current_ = &tasks.back();
  current_->id = id;
}

void Walker::finishTask() {
  bool done;
  {
    MutexLock lock(s_.mu);
    done = --s_.pending == 0;
  }
  if (done) s_.cv.NotifyAll();
}

int Walker::walkRoot(int fd) {
  prefix_.clear();
  startTask(0);
  int err = walkDir(fd, 0);
  finishTask();
  return err;
}

void Walker::runTasks() {
  for (;;) {
    Task t;
    {
      MutexLock lock(s_.mu);
      while (s_.queue.empty() && s_.pending > 0) {
        // A timed wait; the walk ends long before, so it only re-checks.
        s_.cv.WaitFor(s_.mu, std::stop_token{}, std::chrono::seconds(1), [this] {
          s_.mu.AssertHeld();
          return !s_.queue.empty() || s_.pending == 0;
        });
      }
      if (s_.queue.empty()) return;
      t = std::move(s_.queue.front());
      s_.queue.pop_front();
      s_.queued.store(static_cast<int>(s_.queue.size()), std::memory_order_relaxed);
    }
    prefix_ = std::move(t.prefix);
    startTask(t.id);
    walkDir(t.fd, t.depth);
    close(t.fd);
    finishTask();
  }
}

// Moves the files of task id, and in their places those of the tasks it
// handed off, into out: a task's files are in path order, and a handed-off
// folder's files belong exactly where the folder was met, so every node is
// linked in at the end of out without a search or a copy.
void collect(int64_t id, const std::vector<Walker::TaskFiles*>& byId, FileTable& out) {
  Walker::TaskFiles* task = byId[id];
  if (task == nullptr) return;
  FileTable& files = task->files;
  if (task->handedOff.empty() && out.empty()) {
    out.swap(files);
    return;
  }
  auto next = task->handedOff.begin();
  size_t taken = 0;
  for (auto it = files.begin();; ++taken) {
    for (; next != task->handedOff.end() && next->first == taken; ++next) {
      collect(next->second, byId, out);
    }
    if (it == files.end()) break;
    out.insert(out.end(), files.extract(it++));
  }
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

  const int threads = options.threads > 0 ? options.threads : std::min(availableProcessors(), 4);
  Shared shared(filter, options, threads);
  {
    MutexLock lock(shared.mu);
    shared.pending = 1;  // the root, walked by the calling thread
  }
  std::deque<Walker> walkers;
  for (int i = 0; i < threads; ++i) walkers.emplace_back(shared);

  int rootErr = 0;
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(threads - 1);
    for (int i = 1; i < threads; ++i) {
      try {
        helpers.emplace_back([&w = walkers[i]] { w.runTasks(); });
      } catch (const std::system_error&) {
        break;  // fewer helpers: the calling thread takes what they leave
      }
    }
    rootErr = walkers[0].walkRoot(fd);
    close(fd);
    walkers[0].runTasks();
  }  // helpers joined
  if (rootErr != 0) return Fail(ErrnoError("read " + root, rootErr));

  int64_t tasks;
  {
    MutexLock lock(shared.mu);
    tasks = shared.nextId;
  }
  std::vector<Walker::TaskFiles*> byId(tasks, nullptr);
  for (Walker& w : walkers) {
    for (Walker::TaskFiles& t : w.tasks) byId[t.id] = &t;
  }
  FileTable result;
  collect(0, byId, result);
  return result;
}

}  // namespace qv::fs
