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
#include <thread>

#include "mutex.h"

namespace qv::fs {

std::string_view WalkResult::keep(std::string_view s) {
  if (s.size() > left_) {
    size_t n = std::max(kBlockSize, s.size());
    blocks_.push_back(std::make_unique<char[]>(n));
    next_ = blocks_.back().get();
    left_ = n;
  }
  char* p = next_;
  std::memcpy(p, s.data(), s.size());
  next_ += s.size();
  left_ -= s.size();
  return {p, s.size()};
}

void WalkResult::absorb(WalkResult&& other) {
  if (files.empty()) {
    files = std::move(other.files);
  } else {
    files.insert(files.end(), other.files.begin(), other.files.end());
  }
  for (auto& b : other.blocks_) blocks_.push_back(std::move(b));
  other.blocks_.clear();
  other.files.clear();
  other.next_ = nullptr;
  other.left_ = 0;
}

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
// task) and its relative path with a trailing "/".
struct Task {
  int fd = -1;
  std::string prefix;
  int depth = 0;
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
  int pending GUARDED_BY(mu) = 0;  // tasks queued or being walked
  // Walkers waiting for a task; read without the lock as a hint for handing
  // folders off, so that busy walkers do not take the lock per folder.
  std::atomic<int> idle{0};
};

class Walker {
 public:
  explicit Walker(Shared& shared) : s_(shared) {}

  // Walks the folder open as fd, whose relative path (with a trailing "/",
  // empty for the root) is prefix_. Returns 0, or the errno of a failed
  // listing of fd itself; failures further down are skipped.
  int walkDir(int fd, int depth);

  // Takes tasks from the queue until no task is queued or being walked.
  void runTasks();

  void setPrefix(std::string_view p) { prefix_.assign(p); }

  WalkResult out;

 private:
  char* listingBuffer(int depth);
  void takeFile(int dirfd, const char* name, size_t len, int depth);
  void enter(int child, const char* name, size_t len, int depth);
  bool handOff(int child, const char* name, size_t len, int depth);
  void finishTask();

  Shared& s_;
  std::string prefix_;
  std::vector<std::unique_ptr<char[]>> buffers_;  // one per depth in use
};

char* Walker::listingBuffer(int depth) {
  if (buffers_.size() <= static_cast<size_t>(depth)) buffers_.resize(depth + 1);
  auto& b = buffers_[depth];
  if (!b) b = std::make_unique<char[]>(kListingBuffer);
  return b.get();
}

int Walker::walkDir(int fd, int depth) {
  const WalkOptions& o = s_.options;
  const bool filesHere = depth >= o.minSeparators && depth <= o.maxSeparators;
  const bool dirsHere = depth + 1 <= o.maxSeparators;
  char* buf = listingBuffer(depth);
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf, kListingBuffer);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<LinuxDirent64*>(buf + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      if (isDotOrDotDot(name)) continue;
      const size_t len = std::strlen(name);
      const std::string_view sv(name, len);
      switch (d->d_type) {
        case DT_REG:
          if (filesHere && s_.filter.takeFile(sv)) takeFile(fd, name, len, depth);
          break;
        case DT_DIR:
          if (dirsHere && s_.filter.enterDir(sv)) {
            int child = openat(fd, name, kDirFlags);
            if (child >= 0) enter(child, name, len, depth);
          }
          break;
        case DT_UNKNOWN:
          // The file system gives no type: a name worth recording is looked
          // at once; any other is tried as a folder, which the open refuses
          // for files and links.
          if (filesHere && s_.filter.takeFile(sv)) {
            takeFile(fd, name, len, depth);
            // takeFile skipped it if it is no regular file; it may be a folder.
          }
          if (dirsHere && s_.filter.enterDir(sv)) {
            int child = openat(fd, name, kDirFlags);
            if (child >= 0) enter(child, name, len, depth);
          }
          break;
        default:  // links, devices, pipes, sockets
          break;
      }
    }
  }
}

void Walker::takeFile(int dirfd, const char* name, size_t len, int depth) {
  (void)depth;
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;  // vanished
  if (!S_ISREG(st.st_mode)) return;  // replaced since the listing
  if (st.st_size > s_.options.maxSize) return;
  size_t base = prefix_.size();
  prefix_.append(name, len);
  std::string_view path = out.keep(prefix_);
  prefix_.resize(base);
  // tv_sec is the whole second at or before the time, also before 1970.
  out.files.push_back(WalkedFile{path, static_cast<int64_t>(st.st_size),
                                 static_cast<int64_t>(st.st_mtim.tv_sec)});
}

void Walker::enter(int child, const char* name, size_t len, int depth) {
  if (handOff(child, name, len, depth)) return;
  size_t base = prefix_.size();
  prefix_.append(name, len);
  prefix_.push_back('/');
  walkDir(child, depth + 1);  // a sub-folder that cannot be listed gives nothing
  close(child);
  prefix_.resize(base);
}

bool Walker::handOff(int child, const char* name, size_t len, int depth) {
  if (s_.threads <= 1 || s_.idle.load(std::memory_order_relaxed) == 0) return false;
  Task t;
  t.fd = child;
  t.prefix.reserve(prefix_.size() + len + 1);
  t.prefix.append(prefix_).append(name, len).push_back('/');
  t.depth = depth + 1;
  {
    MutexLock lock(s_.mu);
    // Keep the number of open handles in the queue small.
    if (s_.queue.size() >= static_cast<size_t>(2 * s_.threads)) return false;
    s_.queue.push_back(std::move(t));
    ++s_.pending;
  }
  s_.cv.NotifyOne();
  return true;
}

void Walker::finishTask() {
  bool done;
  {
    MutexLock lock(s_.mu);
    done = --s_.pending == 0;
  }
  if (done) s_.cv.NotifyAll();
}

void Walker::runTasks() {
  for (;;) {
    Task t;
    {
      MutexLock lock(s_.mu);
      s_.idle.fetch_add(1, std::memory_order_relaxed);
      while (s_.queue.empty() && s_.pending > 0) {
        // A timed wait; the walk finishes long before, so it only re-checks.
        s_.cv.WaitFor(s_.mu, std::stop_token{}, std::chrono::seconds(1), [this] {
          s_.mu.AssertHeld();
          return !s_.queue.empty() || s_.pending == 0;
        });
      }
      s_.idle.fetch_sub(1, std::memory_order_relaxed);
      if (s_.queue.empty()) return;
      t = std::move(s_.queue.front());
      s_.queue.pop_front();
    }
    prefix_ = std::move(t.prefix);
    walkDir(t.fd, t.depth);
    close(t.fd);
    finishTask();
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

Result<WalkResult> walkTree(const std::string& root, const WalkFilter& filter,
                            const WalkOptions& options) {
  const std::string path = trimRoot(root);
  int fd = open(path.c_str(), kDirFlags | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      // A link or a non-directory gives an empty result; a path that cannot
      // be looked up at all (a missing or non-directory parent) is an error.
      struct stat st;
      if (lstat(path.c_str(), &st) == 0) return WalkResult{};
      err = errno;
    }
    return Fail(ErrnoError("open " + root, err));
  }

  int threads = options.threads > 0 ? options.threads : std::min(availableProcessors(), 4);
  Shared shared(filter, options, threads);
  {
    MutexLock lock(shared.mu);
    shared.pending = 1;  // the root, walked by the calling thread
  }
  std::vector<Walker> walkers;
  walkers.reserve(threads);
  for (int i = 0; i < threads; ++i) walkers.emplace_back(shared);

  int rootErr = 0;
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(threads - 1);
    for (int i = 1; i < threads; ++i) {
      helpers.emplace_back([&w = walkers[i]] { w.runTasks(); });
    }
    Walker& self = walkers[0];
    rootErr = self.walkDir(fd, 0);
    close(fd);
    bool done;
    {
      MutexLock lock(shared.mu);
      done = --shared.pending == 0;
    }
    if (done) shared.cv.NotifyAll();
    self.runTasks();
  }  // helpers joined

  if (rootErr != 0) return Fail(ErrnoError("read " + root, rootErr));
  WalkResult result = std::move(walkers[0].out);
  size_t total = result.files.size();
  for (int i = 1; i < threads; ++i) total += walkers[i].out.files.size();
  result.files.reserve(total);
  for (int i = 1; i < threads; ++i) result.absorb(std::move(walkers[i].out));
  return result;
}

}  // namespace qv::fs
