// mutex: a mutual-exclusion lock and a condition variable that carry clang's
// thread-safety annotations, so that -Wthread-safety checks every GUARDED_BY
// field (libstdc++'s std::mutex carries none).
//
// Thread rule: Mutex and CondVar are safe for any number of threads; the
// program's lock rule (no lock across network, disk or a folder scan; never two
// locks at once) is the callers' to keep.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#if defined(__clang__)
#define QV_TSA(x) __attribute__((x))
#else
#define QV_TSA(x)
#endif

#define CAPABILITY(x) QV_TSA(capability(x))
#define SCOPED_CAPABILITY QV_TSA(scoped_lockable)
#define GUARDED_BY(x) QV_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) QV_TSA(pt_guarded_by(x))
#define REQUIRES(...) QV_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) QV_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QV_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QV_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QV_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QV_TSA(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS QV_TSA(no_thread_safety_analysis)

namespace qv {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
  // Tells the analysis that the caller holds the lock (inside wait predicates).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex m_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

// A condition variable for Mutex. Waits are always timed or stoppable.
class CondVar {
 public:
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

  // Waits until pred() holds, the deadline passes or stop is requested.
  // Returns pred() at the end. pred runs with m held; call m.AssertHeld() in it.
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(Mutex& m, std::stop_token stop,
                 const std::chrono::time_point<Clock, Duration>& deadline, Pred pred) REQUIRES(m) {
    return cv_.wait_until(m, stop, deadline, std::move(pred));
  }

  template <class Rep, class Period, class Pred>
  bool WaitFor(Mutex& m, std::stop_token stop, const std::chrono::duration<Rep, Period>& d,
               Pred pred) REQUIRES(m) {
    return cv_.wait_for(m, stop, d, std::move(pred));
  }

 private:
  std::condition_variable_any cv_;
};

}  // namespace qv
