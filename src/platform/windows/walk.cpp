// The tree walk on Windows: one FindFirstFileExW listing per folder
// (FindExInfoBasic, FIND_FIRST_EX_LARGE_FETCH), which carries each entry's
// type, size and modification time, so no file is opened. Folders are named by
// their extended-length paths ("\\?\C:\...", "\\?\UNC\server\share\...") so
// that trees deeper than 260 characters are read. Links and junctions
// (symbolic-link and mount-point reparse points) are neither entered nor
// recorded, the root included; other reparse points on folders (cloud storage)
// leave them ordinary folders, and on files only data deduplication's keeps a
// file regular. The walker threads and the order of the result are those of
// the Linux walk.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "mutex.h"
#include "platform_walk.h"
#include "win.h"

#ifndef IO_REPARSE_TAG_DEDUP
#define IO_REPARSE_TAG_DEDUP 0x80000013L
#endif

namespace qv::platform::win {

bool isLink(DWORD attrs, DWORD tag) {
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  // Wine shows a folder link with the attribute and no tag: a link too.
  return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT || tag == 0;
}

bool isRegularFile(DWORD attrs, DWORD tag) {
  if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return false;
  return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0 || tag == IO_REPARSE_TAG_DEDUP;
}

}  // namespace qv::platform::win

namespace qv::fs {

namespace {

using platform::win::isLink;
using platform::win::isRegularFile;
using platform::win::unixSeconds;
using platform::win::winError;

bool isDotOrDotDot(const wchar_t* n) {
  return n[0] == L'.' && (n[1] == L'\0' || (n[1] == L'.' && n[2] == L'\0'));
}

// A name as UTF-8; false when it is not valid UTF-16 (a lone surrogate),
// which no relative path could carry to the service and back.
bool utf8Name(const wchar_t* name, std::string& out) {
  const int len = static_cast<int>(std::wcslen(name));
  const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, name, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return false;
  out.resize(static_cast<size_t>(n));
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, name, len, out.data(), n, nullptr, nullptr);
  return true;
}

int availableProcessors() {
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// A folder handed from one walker to another: its extended-length path, its
// relative path with a trailing "/", and the task's number, by which its files
// are found when the result is put together.
struct Task {
  std::wstring dir;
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

// One entry of a listing that the walk takes.
struct Entry {
  std::string name;     // UTF-8
  std::wstring wname;   // as listed, for folders
  bool dir = false;
  int64_t size = 0;
  int64_t mtime = 0;
};

class Walker {
 public:
  explicit Walker(Shared& shared) : s_(shared) {}

  // Walks the folder at dir (extended-length, no trailing separator), whose
  // relative path (with a trailing "/", empty for the root) is prefix_, and
  // records its files in the current task's table. Returns 0, or the error
  // code of a failed listing of dir itself; failures further down are
  // skipped.
  DWORD walkDir(const std::wstring& dir, int depth);

  // Walks the root (task 0).
  DWORD walkRoot(const std::wstring& dir);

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
  void record(const std::string& name, int64_t size, int64_t mtime);
  void enter(std::wstring child, const std::string& name, int depth);
  bool handOff(std::wstring& child, const std::string& name, int depth);
  void startTask(int64_t id);
  void finishTask();

  Shared& s_;
  std::string prefix_;
  TaskFiles* current_ = nullptr;
};

DWORD Walker::walkDir(const std::wstring& dir, int depth) {
  const WalkOptions& o = s_.options;
  const bool filesHere = depth >= o.minSeparators && depth <= o.maxSeparators;
  const bool dirsHere = depth + 1 <= o.maxSeparators;
  std::vector<Entry> entries;
  DWORD err = 0;

  const std::wstring pattern = dir + L"\\*";
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    err = GetLastError();
    // A drive's root with nothing in it has not even "." and "..".
    return err == ERROR_FILE_NOT_FOUND ? 0 : err;
  }
  std::string name;
  do {
    if (isDotOrDotDot(fd.cFileName)) continue;
    const DWORD attrs = fd.dwFileAttributes;
    const DWORD tag = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) ? fd.dwReserved0 : 0;
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
      if (!dirsHere || isLink(attrs, tag)) continue;
      if (!utf8Name(fd.cFileName, name) || !s_.filter.enterDir(name)) continue;
      entries.push_back(Entry{name, fd.cFileName, true, 0, 0});
    } else {
      if (!filesHere || !isRegularFile(attrs, tag)) continue;
      if (!utf8Name(fd.cFileName, name) || !s_.filter.takeFile(name)) continue;
      const int64_t size =
          static_cast<int64_t>((static_cast<uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow);
      entries.push_back(Entry{name, {}, false, size, unixSeconds(fd.ftLastWriteTime)});
    }
  } while (FindNextFileW(h, &fd));
  if (const DWORD e = GetLastError(); e != ERROR_NO_MORE_FILES) err = e;  // what was read still counts
  FindClose(h);

  // Sorted by name, a folder's name counting as if followed by "/": then the
  // paths come out in the byte order of the whole relative path, since all
  // paths below folder "x" begin with "x/".
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const size_t m = std::min(a.name.size(), b.name.size());
    if (int c = std::memcmp(a.name.data(), b.name.data(), m); c != 0) return c < 0;
    auto next = [m](const Entry& e) -> int {
      if (e.name.size() > m) return static_cast<unsigned char>(e.name[m]);
      return e.dir ? '/' : -1;
    };
    return next(a) < next(b);
  });

  for (Entry& e : entries) {
    if (e.dir) {
      enter(dir + L"\\" + e.wname, e.name, depth);
    } else {
      record(e.name, e.size, e.mtime);
    }
  }
  return err;
}

void Walker::record(const std::string& name, int64_t size, int64_t mtime) {
  if (size > s_.options.maxSize) return;
  size_t base = prefix_.size();
  prefix_.append(name);
  if (s_.filter.keepFile(prefix_, size, mtime)) {
    // The walk meets a task's files in path order: each lands at the end.
    current_->files.emplace_hint(current_->files.end(), prefix_, FileState{size, mtime});
  }
  prefix_.resize(base);
}

void Walker::enter(std::wstring child, const std::string& name, int depth) {
  if (handOff(child, name, depth)) return;
  size_t base = prefix_.size();
  prefix_.append(name);
  prefix_.push_back('/');
  walkDir(child, depth + 1);  // a sub-folder that cannot be listed gives nothing more
  prefix_.resize(base);
}

bool Walker::handOff(std::wstring& child, const std::string& name, int depth) {
  // Keep a few folders queued for walkers that run dry, and no more.
  const int limit = 2 * s_.threads;
  if (s_.threads <= 1 || s_.queued.load(std::memory_order_relaxed) >= limit) return false;
  Task t;
  t.prefix.reserve(prefix_.size() + name.size() + 1);
  t.prefix.append(prefix_).append(name).push_back('/');
  t.depth = depth + 1;
  {
    MutexLock lock(s_.mu);
    if (s_.queue.size() >= static_cast<size_t>(limit)) return false;
    t.dir = std::move(child);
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

DWORD Walker::walkRoot(const std::wstring& dir) {
  prefix_.clear();
  startTask(0);
  DWORD err = walkDir(dir, 0);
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
    walkDir(t.dir, t.depth);
    finishTask();
  }
}

// Moves the files of task id, and in their places those of the tasks it
// handed off, into out (see the Linux walk: every node lands at the end).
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

// The root's own reparse tag, read from the link itself (0 when it has none
// or it cannot be read).
DWORD rootTag(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  FILE_ATTRIBUTE_TAG_INFO info{};
  const bool ok = GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info);
  CloseHandle(h);
  return ok ? info.ReparseTag : 0;
}

}  // namespace

Result<FileTable> walkTree(const std::string& root, const WalkFilter& filter,
                           const WalkOptions& options) {
  std::wstring path = platform::win::longPath(root);
  if (path.empty()) return Fail(winError("open " + root, ERROR_INVALID_NAME));
  // No trailing separator, except after a drive ("\\?\C:\" names the drive's
  // root; "\\?\C:" would not).
  while (path.size() > 1 && path.back() == L'\\' && !(path.size() >= 2 && path[path.size() - 2] == L':')) {
    path.pop_back();
  }
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Fail(winError("open " + root, GetLastError()));
  // A link, a junction or a plain file gives an empty result.
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return FileTable{};
  if (isLink(attrs, (attrs & FILE_ATTRIBUTE_REPARSE_POINT) ? rootTag(path) : 0)) return FileTable{};
  // FindFirstFileExW wants "\\?\C:\*", not "\\?\C:\\*".
  if (path.back() == L'\\') path.pop_back();

  const int threads = options.threads > 0 ? options.threads : std::min(availableProcessors(), 4);
  Shared shared(filter, options, threads);
  {
    MutexLock lock(shared.mu);
    shared.pending = 1;  // the root, walked by the calling thread
  }
  std::deque<Walker> walkers;
  for (int i = 0; i < threads; ++i) walkers.emplace_back(shared);

  DWORD rootErr = 0;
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
    rootErr = walkers[0].walkRoot(path);
    walkers[0].runTasks();
  }  // helpers joined
  if (rootErr != 0) return Fail(winError("read " + root, rootErr));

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
