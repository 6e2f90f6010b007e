// The requests to end the program on Windows, under wine or on Windows: the
// messages of the end of the session reach the hidden window of the thread
// that waits, and the callback has run by the time each is answered (after
// the answer to WM_ENDSESSION the system may end the process at any moment).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform.h"
#include "win.h"

namespace {

// The window of the waiting thread: top-level, or message-only where no
// top-level window can be made (headless wine).
HWND sessionWindow() {
  HWND hwnd = FindWindowW(L"QuorvexSyncSession", nullptr);
  if (hwnd == nullptr) hwnd = FindWindowExW(HWND_MESSAGE, nullptr, L"QuorvexSyncSession", nullptr);
  return hwnd;
}

std::atomic<int> stops{0};
// The waiter keeps a reference for the life of the process.
const std::function<void()> countStop = [] { stops++; };

// Catches a window that never gets the messages, a callback that runs only
// after the answer (or not at all), and a session end that was called off
// taken as a request to stop.
TEST(StopRequest, EndOfSessionRunsTheCallbackBeforeTheAnswer) {
  std::thread([] { qv::platform::waitStopRequest(countStop); }).detach();
  HWND hwnd = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((hwnd = sessionWindow()) == nullptr && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(hwnd, nullptr) << "no session window";

  struct Case {
    const char* name;
    UINT msg;
    WPARAM wParam;
    LRESULT answer;
    int stops;
  };
  const Case cases[] = {
      {"the session is about to end", WM_QUERYENDSESSION, 0, TRUE, 1},
      {"the session ends", WM_ENDSESSION, TRUE, 0, 1},
      {"the end was called off", WM_ENDSESSION, FALSE, 0, 0},
      {"another message", WM_USER + 7, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stops = 0;
    // Sent, not posted, as the system does: it returns with the answer.
    EXPECT_EQ(SendMessageW(hwnd, c.msg, c.wParam, 0), c.answer);
    EXPECT_EQ(stops.load(), c.stops);
  }
}

}  // namespace
