// The requests to end the program on Windows. The program has no window of
// its own, so the end of the session reaches it through a hidden window made
// here: the system sends WM_QUERYENDSESSION and WM_ENDSESSION to every
// top-level window. A message-only window is made instead only where no
// top-level window can be (a desktop without a window station); it still
// takes messages posted or sent to it directly. A console, when the program
// has one, reports Ctrl+C, Ctrl+Break, its closing, log-off and shutdown
// through SetConsoleCtrlHandler, on a thread of the system's.

#include <atomic>

#include "platform.h"
#include "win.h"

namespace qv::platform {

namespace {

constexpr wchar_t kClassName[] = L"QuorvexSyncSession";

// The callback of the one waiter; set before any message or console event
// can reach it, and never cleared.
std::atomic<const std::function<void()>*> stopCallback{nullptr};

void runStop() {
  if (const std::function<void()>* onStop = stopCallback.load()) (*onStop)();
}

LRESULT CALLBACK sessionWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_QUERYENDSESSION:
      // Saved before the answer: the session may end right after it.
      runStop();
      return TRUE;
    case WM_ENDSESSION:
      if (wParam) runStop();  // FALSE: the end of the session was called off
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

BOOL WINAPI consoleHandler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process when this returns (for a close, log-off
      // or shutdown), so the callback runs to its end first.
      runStop();
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void holdStopRequests() {}

void waitStopRequest(const std::function<void()>& onStop) {
  stopCallback.store(&onStop);
  HWND hwnd = win::hiddenWindow(kClassName, sessionWindowProc, nullptr);
  if (hwnd == nullptr) {
    hwnd = CreateWindowExW(0, kClassName, L"Quorvex Sync", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
  }
  SetConsoleCtrlHandler(consoleHandler, TRUE);
  MSG msg;
  // GetMessageW returns 0 only for WM_QUIT, which nothing here posts, and -1
  // only when this thread has no queue, in which case the console events
  // still arrive and this thread has nothing left to do but wait.
  for (;;) {
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == -1) break;
    if (got == 0) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  for (;;) Sleep(INFINITE);
}

}  // namespace qv::platform
