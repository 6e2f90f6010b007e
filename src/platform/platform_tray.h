// platform_tray: the program's icon in the desktop's notification area (next
// to the clock on Windows) — the state at a glance in its picture and tooltip,
// the page one click away, a small menu (open the page, check now, pause or
// resume, quit), and a notice when a person is needed. It is not a window of
// the program's own: the page stays the whole interface for settings. What
// the icon shows is decided by the portable tray_state module; this layer
// only puts it on the screen and hands the clicks back.
//
// Implemented by windows/tray.cpp (Shell_NotifyIconW on a hidden top-level
// window) and posix/tray.cpp (no icon: StartTray gives none).
//
// Thread rule: a Tray's operations may be called from any thread at once and
// return without waiting for the desktop; the actions run on the icon's own
// thread, one at a time, with no lock of this layer held.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace qv::platform {

// The four pictures of the icon, each drawn from the program's logo.
enum class TrayIcon {
  kUpToDate,   // nothing waits to be sent
  kSending,    // a pass is sending, or has files left to send
  kPaused,     // syncing is paused on the page or in the menu
  kAttention,  // a person is needed (see tray_state.h)
};

// What the icon shows: its picture, its tooltip (UTF-8, at most 127 UTF-16
// units once converted; longer text is cut by the layer) and which of
// "Pause syncing" or "Resume syncing" the menu offers.
struct TrayShow {
  TrayIcon icon = TrayIcon::kUpToDate;
  std::string tip;
  bool paused = false;

  bool operator==(const TrayShow&) const = default;
};

// A notice beside the icon (a balloon or a toast) for something a person must
// do; clicking it opens the page.
struct TrayNotice {
  std::string title;
  std::string text;

  bool operator==(const TrayNotice&) const = default;
};

// What the icon's clicks and menu items do; each is called on the icon's
// thread. quit is called after the icon has been removed and need not return.
struct TrayActions {
  std::function<void()> open;             // left click, the default item, a notice
  std::function<void()> checkNow;         // "Check now"
  std::function<void(bool)> setPaused;    // "Pause syncing" (true) / "Resume syncing"
  std::function<void()> quit;             // "Quit Quorvex Sync"
};

// How the icon waits for a shell that is not ready yet (at log-on the
// taskbar may come after the program): adding is tried again every retryEvery
// for retryFor, and again whenever the shell announces a new taskbar.
struct TrayTimings {
  std::chrono::milliseconds retryEvery{2000};
  std::chrono::milliseconds retryFor{300000};
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Replaces what the icon shows (at once, or as soon as the icon is added).
  virtual void Show(const TrayShow& show) = 0;
  // Shows a notice; the desktop may queue or replace notices.
  virtual void Notify(const TrayNotice& notice) = 0;
  // True while the icon is in the notification area.
  virtual bool Shown() const = 0;
};

// Starts the icon on a thread of its own and returns at once. Returns nullptr
// where the platform has no notification-area icon (POSIX) or the icon's
// window cannot be made; a desktop without a taskbar (a server session) is no
// error: the icon then waits for one, and the program runs as it would
// without it. Destroying the Tray removes the icon and ends its thread.
std::unique_ptr<Tray> StartTray(TrayActions actions, TrayTimings timings = {});

}  // namespace qv::platform
