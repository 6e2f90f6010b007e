// The tree watch on Linux: one inotify instance per watched tree, one watch
// per folder that the receiver wants watched (added as folders are found,
// made or moved in; dropped as they are removed or moved away), read on a
// thread of its own that blocks in poll until the kernel has notices or the
// watch is stopped.

#include "platform_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qv::platform {

namespace {

// What each folder's watch reports: files closed after writing, entries made,
// removed and moved, and the folder itself removed or moved. Links are not
// followed and only folders are watched.
constexpr uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE |
                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                           IN_EXCL_UNLINK;

// Enough for a few hundred notices per read.
constexpr size_t kReadBuffer = 64 * 1024;

// The refusal for a failed inotify call on path.
Error watchError(const std::string& path, int err) {
  if (err == ENOSPC) {
    return Error("no more folder watches can be had (the system's limit, fs.inotify.max_user_watches, is reached) at " +
                 path);
  }
  if (err == EMFILE) {
    return Error("no more change-notice instances can be had (the system's limit, fs.inotify.max_user_instances, is reached)");
  }
  return ErrnoError("watch " + path, err);
}

class InotifyWatch : public TreeWatch {
 public:
  InotifyWatch(std::string root, WatchEvents& events, int fd, int stopFd, dev_t dev, ino_t ino)
      : root_(std::move(root)), events_(events), fd_(fd), stopFd_(stopFd), dev_(dev), ino_(ino) {}

  ~InotifyWatch() override {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      (void)!::write(stopFd_, &one, sizeof one);
      thread_.join();
    }
    ::close(fd_);
    ::close(stopFd_);
  }

  bool StillRoot() const override {
    if (gone_.load()) return false;
    struct stat st{};
    return ::lstat(root_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev_ &&
           st.st_ino == ino_;
  }

  // Watches the root and every folder below it that the receiver wants.
  // Returns 0, or the errno of the first watch that could not be had for a
  // reason other than its folder having gone meanwhile (for the root: any).
  int addTree(const std::string& rel, std::string* failedPath);

  void start() {
    thread_ = std::jthread([this] { run(); });
  }

 private:
  using Paths = std::map<std::string, int, std::less<>>;  // rel -> watch

  std::string full(std::string_view rel) const {
    std::string p = root_;
    if (!rel.empty()) {
      p += '/';
      p += rel;
    }
    return p;
  }

  // Drops the watches of rel and everything below it (names that sort
  // between "rel" and "rel/", such as "rel-old", are siblings and stay).
  void dropTree(const std::string& rel) {
    if (auto it = paths_.find(rel); it != paths_.end()) drop(it);
    const std::string below = rel + "/";
    for (auto it = paths_.lower_bound(below); it != paths_.end() && it->first.starts_with(below);) {
      it = drop(it);
    }
  }
  Paths::iterator drop(Paths::iterator it) {
    ::inotify_rm_watch(fd_, it->second);
    byWatch_.erase(it->second);
    return paths_.erase(it);
  }

  void run();
  // Handles one notice; false when the watch has ended.
  bool handle(const inotify_event& e);

  const std::string root_;
  WatchEvents& events_;
  const int fd_;
  const int stopFd_;
  const dev_t dev_;
  const ino_t ino_;
  std::atomic<bool> gone_{false};
  // Only the watch's thread (and, before it starts, the constructor's caller).
  Paths paths_;
  std::unordered_map<int, Paths::iterator> byWatch_;
  std::string child_;  // the path of the notice being handled, reused
  // The kernel's notices are read into this (new[] aligns for inotify_event).
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kReadBuffer);
  std::jthread thread_;
};

int InotifyWatch::addTree(const std::string& top, std::string* failedPath) {
  std::vector<std::string> todo{top};
  while (!todo.empty()) {
    std::string rel = std::move(todo.back());
    todo.pop_back();
    const std::string path = full(rel);
    const int wd = ::inotify_add_watch(fd_, path.c_str(), kMask);
    if (wd < 0) {
      const int err = errno;
      // A folder removed or replaced by a file or link meanwhile has nothing
      // to watch; its parent's notice tells the rest.
      if (!rel.empty() && (err == ENOENT || err == ENOTDIR || err == EACCES)) continue;
      *failedPath = path;
      return err;
    }
    // A folder already watched under another path (a bind mount) is not
    // walked twice.
    if (byWatch_.contains(wd)) continue;
    auto [it, added] = paths_.emplace(rel, wd);
    if (!added) {
      byWatch_.erase(it->second);
      it->second = wd;
    }
    byWatch_[wd] = it;
    const int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) continue;
    DIR* dir = ::fdopendir(dfd);
    if (dir == nullptr) {
      ::close(dfd);
      continue;
    }
    while (const dirent* d = ::readdir(dir)) {
      const char* n = d->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      bool folder = d->d_type == DT_DIR;
      if (d->d_type == DT_UNKNOWN) {
        struct stat st{};
        folder = ::fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (!folder) continue;
      std::string sub = rel.empty() ? std::string(n) : rel + "/" + n;
      if (events_.WatchFolder(sub)) todo.push_back(std::move(sub));
    }
    ::closedir(dir);
  }
  return 0;
}

void InotifyWatch::run() {
  char* const buf = buffer_.get();
  pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      events_.Ended(ErrnoError("watch " + root_, errno), false);
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(fd_, buf, kReadBuffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      events_.Ended(ErrnoError("watch " + root_, errno), false);
      return;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (!handle(*e)) return;
    }
  }
}

bool InotifyWatch::handle(const inotify_event& e) {
  if ((e.mask & IN_Q_OVERFLOW) != 0) {
    events_.Lost();
    return true;
  }
  const auto at = byWatch_.find(e.wd);
  if (at == byWatch_.end()) return true;  // a watch dropped meanwhile
  const std::string& rel = at->second->first;
  if (rel.empty() && (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) != 0) {
    gone_ = true;
    const char* what = (e.mask & IN_MOVE_SELF) != 0 ? "was moved" : (e.mask & IN_UNMOUNT) != 0 ? "was unmounted" : "was removed";
    events_.Ended(Error("the folder " + root_ + " " + what), true);
    return false;
  }
  if ((e.mask & IN_IGNORED) != 0) {
    // The kernel dropped the watch of a folder that was removed.
    paths_.erase(at->second);
    byWatch_.erase(at);
    return true;
  }
  if (e.len == 0) return true;  // a folder's own removal or move: its parent tells
  child_.assign(rel);
  if (!child_.empty()) child_ += '/';
  child_ += e.name;
  if ((e.mask & IN_ISDIR) == 0) {
    events_.Changed(child_, NoticeKind::kFile);
    return true;
  }
  if ((e.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
    dropTree(child_);
  } else if ((e.mask & (IN_CREATE | IN_MOVED_TO)) != 0 && events_.WatchFolder(child_)) {
    // Files can land in a new folder before its watch is in place: the folder
    // is reported as changed as a whole, after its watches are set.
    std::string failed;
    if (const int err = addTree(child_, &failed); err != 0) {
      events_.Ended(watchError(failed, err), false);
      return false;
    }
  }
  events_.Changed(child_, NoticeKind::kFolder);
  return true;
}

}  // namespace

WatchStart watchTree(const std::string& root, WatchEvents& events) {
  struct stat st{};
  if (::lstat(root.c_str(), &st) != 0) {
    const int err = errno;
    return std::unexpected(WatchRefusal{ErrnoError("watch " + root, err),
                                        err == ENOENT || err == ENOTDIR});
  }
  if (!S_ISDIR(st.st_mode)) {
    // A link or a file: the scan lists nothing below it either.
    return std::unexpected(WatchRefusal{Error("watch " + root + ": not a folder"), true});
  }
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(WatchRefusal{watchError(root, errno)});
  const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(WatchRefusal{ErrnoError("watch " + root, err)});
  }
  auto watch = std::make_unique<InotifyWatch>(root, events, fd, stopFd, st.st_dev, st.st_ino);
  std::string failed;
  if (const int err = watch->addTree("", &failed); err != 0) {
    return std::unexpected(
        WatchRefusal{watchError(failed, err), failed == root && (err == ENOENT || err == ENOTDIR)});
  }
  watch->start();
  return watch;
}

}  // namespace qv::platform
