// The requests to end the program on POSIX: SIGTERM (kill, pkill, the session
// manager), SIGINT (Ctrl+C) and SIGHUP (the terminal went away). They are
// blocked in every thread and taken by sigwait on the one thread that waits,
// so no work ever runs inside a signal handler.

#include <pthread.h>
#include <signal.h>

#include "platform.h"

namespace qv::platform {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGTERM);
  ::sigaddset(&set, SIGINT);
  ::sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void holdStopRequests() {
  const sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void waitStopRequest(const std::function<void()>& onStop) {
  const sigset_t set = stopSignals();
  // Blocked here too, in case holdStopRequests was not called on this thread.
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (;;) {
    int sig = 0;
    // sigwait fails only for a set that names no valid signal.
    if (::sigwait(&set, &sig) == 0) onStop();
  }
}

}  // namespace qv::platform
