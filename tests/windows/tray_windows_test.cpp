// The notification-area icon's window on Windows, under wine or on Windows:
// without a taskbar (headless wine) the icon is simply not there and the
// program goes on; the shell's reports on the icon and the menu's commands,
// sent to the window as the shell and the menu send them, reach the actions;
// destroying the Tray ends its thread and its window. The icon on a real
// taskbar is the taskbar test's (tests/wine_tray_test.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform_tray.h"
#include "tray_ids.h"
#include "win.h"

#include <shellapi.h>

namespace {

using namespace std::chrono_literals;

HWND trayWindow() { return FindWindowW(L"QuorvexSyncTray", nullptr); }

// What the actions were called with, in order.
class Calls {
 public:
  void Add(std::string what) {
    std::lock_guard l(m_);
    calls_.push_back(std::move(what));
  }
  std::vector<std::string> Take() {
    std::lock_guard l(m_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex m_;
  std::vector<std::string> calls_;
};

// Catches a desktop without a taskbar taken as a failure (no Tray) or as an
// icon shown; reports and commands that reach the wrong action or none
// (a left click or a notice that does not open the page, a right click or a
// mouse move that does); a Quit that does not remove the icon first; and a
// Tray whose destruction leaves its window behind.
TEST(TrayWindow, ClicksAndCommandsReachTheActions) {
  Calls calls;
  // Under wine without a display the shell never takes the icon: a short
  // retry keeps the case from waiting on it.
  std::unique_ptr<qv::platform::Tray> tray = qv::platform::StartTray(
      {
          .open = [&] { calls.Add("open"); },
          .checkNow = [&] { calls.Add("check"); },
          .setPaused = [&](bool paused) { calls.Add(paused ? "pause" : "resume"); },
          .quit = [&] { calls.Add("quit"); },
      },
      {.retryEvery = 50ms, .retryFor = 200ms});
  ASSERT_NE(tray, nullptr) << "no icon window";
  HWND hwnd = trayWindow();
  ASSERT_NE(hwnd, nullptr);
  // Shown and Notify while there is no icon: nothing to show them on, no harm.
  tray->Show({.icon = qv::platform::TrayIcon::kPaused, .tip = "Quorvex Sync: paused", .paused = true});
  tray->Notify({.title = "Quorvex Sync", .text = "12 files are missing from the folder."});
  EXPECT_FALSE(tray->Shown());

  struct Case {
    const char* name;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"left click", QV_TRAY_CALLBACK, 0, MAKELPARAM(NIN_SELECT, 1), {"open"}},
      {"Enter on the icon", QV_TRAY_CALLBACK, 0, MAKELPARAM(NIN_KEYSELECT, 1), {"open"}},
      {"click on a notice", QV_TRAY_CALLBACK, 0, MAKELPARAM(NIN_BALLOONUSERCLICK, 1), {"open"}},
      {"mouse over the icon", QV_TRAY_CALLBACK, 0, MAKELPARAM(WM_MOUSEMOVE, 1), {}},
      {"button up before the select", QV_TRAY_CALLBACK, 0, MAKELPARAM(WM_LBUTTONUP, 1), {}},
      {"Open Quorvex Sync", WM_COMMAND, QV_TRAY_CMD_OPEN, 0, {"open"}},
      {"Check now", WM_COMMAND, QV_TRAY_CMD_CHECK_NOW, 0, {"check"}},
      {"Pause syncing", WM_COMMAND, QV_TRAY_CMD_PAUSE, 0, {"pause"}},
      {"Resume syncing", WM_COMMAND, QV_TRAY_CMD_RESUME, 0, {"resume"}},
      {"another command", WM_COMMAND, 12345, 0, {}},
      {"Quit Quorvex Sync", WM_COMMAND, QV_TRAY_CMD_QUIT, 0, {"quit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent, so that the action has run on the icon's thread when it returns.
    SendMessageW(hwnd, c.msg, c.wParam, c.lParam);
    EXPECT_EQ(calls.Take(), c.want);
  }
  EXPECT_FALSE(tray->Shown());

  tray.reset();
  EXPECT_EQ(trayWindow(), nullptr) << "the window outlived its Tray";
}

}  // namespace
