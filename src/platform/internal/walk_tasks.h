// walk_tasks: the part of the folder-tree walk that both platforms share —
// the depth rules, the order a folder's entries are taken in, the number of
// walker threads, the walker threads themselves, the queue of folders they
// hand each other, the recording of files under their relative paths, and
// the putting together of the result in path order. Each platform's walk.cpp
// supplies a Lister: how one folder is listed, what names a folder, and how
// it is let go.
//
//   struct Lister {
//     using Dir = ...;                    // an open folder, or its path
//     // Lists dir (relative path walker.prefix(), depth separators deep):
//     // calls walker.record for each file taken and walker.enter for each
//     // folder taken, in the byte order of the relative paths (sortInPathOrder).
//     // Returns 0, or the system's code for a failed listing of dir itself.
//     unsigned long list(Walker<Lister>& walker, const Dir& dir, int depth);
//     static void release(Dir& dir);      // the folder is done with
//   };
//
// Internal to src/platform/*/walk.cpp.
//
// Thread rule: one Shared per walkTree call, used by its walkers under its
// lock; a Walker and its Lister belong to one thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <deque>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "file_table.h"
#include "mutex.h"
#include "platform_walk.h"

namespace qv::fs::walk {

// What the options let the walk take in a folder depth separators below the
// root: files there, and folders to enter. A folder whose files would all lie
// deeper than maxSeparators is not entered, since nothing below it could be
// recorded.
struct DepthRules {
  bool files = false;
  bool dirs = false;
};
inline DepthRules depthRules(const WalkOptions& o, int depth) {
  return {depth >= o.minSeparators && depth <= o.maxSeparators, depth + 1 <= o.maxSeparators};
}

// The walker threads for options: as asked, or else as many as processors
// are available (the platform counts them) up to 4, where more stop paying.
inline int walkThreads(const WalkOptions& o, int availableProcessors) {
  return o.threads > 0 ? o.threads : std::clamp(availableProcessors, 1, 4);
}

// Sorts one folder's taken entries by name, a folder's name counting as if
// followed by "/": then the paths come out in the byte order of the whole
// relative path, since all paths below folder "x" begin with "x/". nameOf
// gives an entry's name (a std::string_view), isDir whether it is a folder.
template <class Entry, class NameOf, class IsDir>
void sortInPathOrder(std::vector<Entry>& entries, NameOf nameOf, IsDir isDir) {
  std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    const std::string_view an = nameOf(a);
    const std::string_view bn = nameOf(b);
    const size_t m = std::min(an.size(), bn.size());
    if (int c = std::memcmp(an.data(), bn.data(), m); c != 0) return c < 0;
    auto next = [m](std::string_view name, bool dir) -> int {
      if (name.size() > m) return static_cast<unsigned char>(name[m]);
      return dir ? '/' : -1;
    };
    return next(an, isDir(a)) < next(bn, isDir(b));
  });
}

// A folder handed from one walker to another: the folder, its relative path
// with a trailing "/", and the task's number, by which its files are found
// when the result is put together.
template <class Dir>
struct Task {
  Dir dir{};
  std::string prefix;
  int depth = 0;
  int64_t id = 0;
};

// What one task recorded: its files, and the tasks it handed off, each with
// the number of the task's own files that sort before it.
struct TaskFiles {
  int64_t id = 0;
  FileTable files;
  std::vector<std::pair<size_t, int64_t>> handedOff;
};

// What the walkers of one walkTree call share.
template <class Dir>
struct Shared {
  Shared(const WalkFilter& f, const WalkOptions& o, int n) : filter(f), options(o), threads(n) {}

  const WalkFilter& filter;
  const WalkOptions& options;
  const int threads;

  Mutex mu;
  CondVar cv;
  std::deque<Task<Dir>> queue GUARDED_BY(mu);
  int pending GUARDED_BY(mu) = 0;     // tasks queued or being walked
  int64_t nextId GUARDED_BY(mu) = 1;  // 0 is the root
  // The queue's length, read without the lock to decide whether to hand a
  // folder off, so that walkers do not take the lock for every folder.
  std::atomic<int> queued{0};
};

template <class Lister>
class Walker {
 public:
  using Dir = typename Lister::Dir;

  explicit Walker(Shared<Dir>& shared) : s_(shared) {}

  const WalkFilter& filter() const { return s_.filter; }
  const WalkOptions& options() const { return s_.options; }
  // The relative path of the folder being listed, with a trailing "/"
  // (empty for the root).
  const std::string& prefix() const { return prefix_; }

  // Records the file name of the folder being listed, unless it is larger
  // than the options allow or the filter does not keep it.
  void record(std::string_view name, int64_t size, int64_t mtime) {
    size_t base = prefix_.size();
    prefix_.append(name);
    if (size > s_.options.maxSize) {
      s_.filter.tooLarge(prefix_, size);
    } else if (s_.filter.keepFile(prefix_, size, mtime)) {
      // The walk meets a task's files in path order: each lands at the end.
      current_->files.insert_or_assign(prefix_, FileState{size, mtime});
    }
    prefix_.resize(base);
  }

  // Walks the sub-folder child, called name, of the folder being listed at
  // depth: here and now, or on another walker. Takes child over.
  void enter(Dir child, std::string_view name, int depth) {
    if (handOff(child, name, depth)) return;
    size_t base = prefix_.size();
    prefix_.append(name);
    prefix_.push_back('/');
    lister_.list(*this, child, depth + 1);  // a sub-folder that cannot be listed gives nothing more
    Lister::release(child);
    prefix_.resize(base);
  }

  // Walks the root as task 0; returns what its listing returned.
  unsigned long walkRoot(const Dir& root) {
    prefix_.clear();
    startTask(0);
    unsigned long err = lister_.list(*this, root, 0);
    finishTask();
    return err;
  }

  // Takes tasks from the queue until no task is queued or being walked.
  void runTasks() {
    for (;;) {
      Task<Dir> t;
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
      lister_.list(*this, t.dir, t.depth);
      Lister::release(t.dir);
      finishTask();
    }
  }

  std::deque<TaskFiles> tasks;  // a deque: current_ stays valid as it grows

 private:
  bool handOff(Dir& child, std::string_view name, int depth) {
    // Keep a few folders queued for walkers that run dry, and no more: each
    // queued folder may hold an open handle.
    const int limit = 2 * s_.threads;
    if (s_.threads <= 1 || s_.queued.load(std::memory_order_relaxed) >= limit) return false;
    Task<Dir> t;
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

  void startTask(int64_t id) {
    tasks.emplace_back();
    current_ = &tasks.back();
    current_->id = id;
  }

  void finishTask() {
    bool done;
    {
      MutexLock lock(s_.mu);
      done = --s_.pending == 0;
    }
    if (done) s_.cv.NotifyAll();
  }

  Shared<Dir>& s_;
  Lister lister_;
  std::string prefix_;
  TaskFiles* current_ = nullptr;
};

// Adds the files of task id, and in their places those of the tasks it
// handed off, to out, and lets each task's own table go once it is taken: a
// task's files are in path order, and a handed-off folder's files belong
// exactly where the folder was met, so every entry lands at the end of out.
inline void collect(int64_t id, const std::vector<TaskFiles*>& byId, FileTable& out) {
  TaskFiles* task = byId[id];
  if (task == nullptr) return;
  FileTable files = std::move(task->files);
  if (task->handedOff.empty() && out.empty()) {
    out.swap(files);
    return;
  }
  auto next = task->handedOff.begin();
  for (size_t taken = 0;; ++taken) {
    for (; next != task->handedOff.end() && next->first == taken; ++next) {
      collect(next->second, byId, out);
    }
    if (taken == files.size()) break;
    const FileEntry e = files.entry(taken);
    out.insert_or_assign(e.first, e.second);
  }
}

// Walks the tree below root (which the caller has opened or named) on
// threads walkers, the calling thread included, and puts the files of all
// tasks into out. Returns what the root's own listing returned; out is filled
// only when that is 0.
template <class Lister>
unsigned long walkAll(const typename Lister::Dir& root, const WalkFilter& filter,
                      const WalkOptions& options, int threads, FileTable& out) {
  using Dir = typename Lister::Dir;
  Shared<Dir> shared(filter, options, threads);
  {
    MutexLock lock(shared.mu);
    shared.pending = 1;  // the root, walked by the calling thread
  }
  std::deque<Walker<Lister>> walkers;
  for (int i = 0; i < threads; ++i) walkers.emplace_back(shared);

  unsigned long rootErr = 0;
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
    rootErr = walkers[0].walkRoot(root);
    walkers[0].runTasks();
  }  // helpers joined
  if (rootErr != 0) return rootErr;

  int64_t tasks;
  {
    MutexLock lock(shared.mu);
    tasks = shared.nextId;
  }
  std::vector<TaskFiles*> byId(tasks, nullptr);
  for (Walker<Lister>& w : walkers) {
    for (TaskFiles& t : w.tasks) byId[t.id] = &t;
  }
  collect(0, byId, out);
  return 0;
}

}  // namespace qv::fs::walk
