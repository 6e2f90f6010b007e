// The notification-area icon on Windows: Shell_NotifyIconW (version 4) on a
// hidden top-level window of a thread of its own. A top-level window, not a
// message-only one: only top-level windows receive the "TaskbarCreated"
// broadcast after which Explorer, restarted, has forgotten every icon. At
// log-on the shell may not be ready yet, so adding is retried for a while
// (TrayTimings); a desktop without a taskbar leaves the program without an
// icon and otherwise unchanged.
//
// The shell reports the icon's clicks as the callback message (NIN_SELECT for
// a left click or Enter, WM_CONTEXTMENU for a right click or the menu key,
// NIN_BALLOONUSERCLICK for a click on a notice); the popup menu posts the
// chosen item as WM_COMMAND (tray_ids.h) to the same window.

#include <algorithm>
#include <atomic>
#include <future>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "mutex.h"
#include "platform_tray.h"
#include "tray_ids.h"
#include "win.h"

#include <shellapi.h>
#include <windowsx.h>

namespace qv::platform {

namespace {

constexpr wchar_t kClassName[] = L"QuorvexSyncTray";
constexpr UINT kIconId = 1;
constexpr UINT kCallback = QV_TRAY_CALLBACK;  // the shell's reports on the icon
constexpr UINT kApply = WM_APP + 2;     // Show or Notify was called
constexpr UINT kStop = WM_APP + 3;      // the Tray is being destroyed
constexpr UINT_PTR kRetryTimer = 1;

// Copies text into a fixed field of n units (with its final zero), never
// leaving half of a surrogate pair at the end.
template <size_t n>
void copyField(wchar_t (&field)[n], std::string_view utf8) {
  std::wstring w = win::widen(utf8);
  size_t len = std::min(w.size(), n - 1);
  if (len > 0 && len < w.size() && w[len - 1] >= 0xD800 && w[len - 1] <= 0xDBFF) --len;
  std::copy_n(w.data(), len, field);
  field[len] = L'\0';
}

int iconResource(TrayIcon icon) {
  switch (icon) {
    case TrayIcon::kUpToDate: return QV_TRAY_ICON_UP_TO_DATE;
    case TrayIcon::kSending: return QV_TRAY_ICON_SENDING;
    case TrayIcon::kPaused: return QV_TRAY_ICON_PAUSED;
    case TrayIcon::kAttention: return QV_TRAY_ICON_ATTENTION;
  }
  return QV_TRAY_ICON_UP_TO_DATE;
}

class WinTray final : public Tray {
 public:
  WinTray(TrayActions actions, TrayTimings timings) : actions_(std::move(actions)), timings_(timings) {}

  ~WinTray() override {
    // The thread's stop callback posts kStop; the thread removes the icon.
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  // Starts the thread; false when its window could not be made.
  bool Start() {
    std::promise<bool> made;
    std::future<bool> ready = made.get_future();
    thread_ = std::jthread([this, &made](std::stop_token stop) { run(stop, made); });
    return ready.get();
  }

  void Show(const TrayShow& show) override {
    {
      MutexLock l(mu_);
      show_ = show;
    }
    post(kApply);
  }

  void Notify(const TrayNotice& notice) override {
    {
      MutexLock l(mu_);
      notices_.push_back(notice);
    }
    post(kApply);
  }

  bool Shown() const override { return added_.load(); }

 private:
  void post(UINT msg) {
    if (HWND h = hwnd_.load()) PostMessageW(h, msg, 0, 0);
  }

  void run(std::stop_token stop, std::promise<bool>& made) {
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    HWND h = win::hiddenWindow(kClassName, windowProc, this);
    if (h == nullptr) {
      made.set_value(false);
      return;
    }
    hwnd_.store(h);
    // A program started with administrator rights still hears a restarted
    // Explorer, which runs without them.
    ChangeWindowMessageFilterEx(h, taskbarCreated_, MSGFLT_ALLOW, nullptr);
    loadIcons(GetModuleHandleW(nullptr));
    made.set_value(true);  // made is gone from here on
    std::stop_callback onStop(stop, [h] { PostMessageW(h, kStop, 0, 0); });

    startAdding();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    for (HICON icon : icons_) {
      if (icon != nullptr && icon != fallback_) DestroyIcon(icon);
    }
  }

  void loadIcons(HINSTANCE instance) {
    // The small icon size at the screen's scale (16, 20, 24 or 32 pixels);
    // the resource holds each of them.
    const int cx = GetSystemMetrics(SM_CXSMICON);
    const int cy = GetSystemMetrics(SM_CYSMICON);
    fallback_ = LoadIconW(nullptr, IDI_APPLICATION);
    for (TrayIcon icon : {TrayIcon::kUpToDate, TrayIcon::kSending, TrayIcon::kPaused, TrayIcon::kAttention}) {
      HICON h = static_cast<HICON>(
          LoadImageW(instance, MAKEINTRESOURCEW(iconResource(icon)), IMAGE_ICON, cx, cy, LR_DEFAULTCOLOR));
      icons_[static_cast<size_t>(icon)] = h != nullptr ? h : fallback_;
    }
  }

  NOTIFYICONDATAW data() const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_.load();
    nid.uID = kIconId;
    return nid;
  }

  // The picture and the tooltip of applied_.
  NOTIFYICONDATAW looks() const {
    NOTIFYICONDATAW nid = data();
    nid.uFlags = NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    nid.hIcon = icons_[static_cast<size_t>(applied_.icon)];
    copyField(nid.szTip, applied_.tip);
    return nid;
  }

  // Tries to add the icon now, and again on the timer until it is added or
  // the time for retries is over.
  void startAdding() {
    added_.store(false);
    retryUntil_ = std::chrono::steady_clock::now() + timings_.retryFor;
    if (add()) return;
    SetTimer(hwnd_.load(), kRetryTimer, static_cast<UINT>(std::max<int64_t>(timings_.retryEvery.count(), 10)),
             nullptr);
  }

  bool add() {
    NOTIFYICONDATAW nid = looks();
    nid.uFlags |= NIF_MESSAGE;
    nid.uCallbackMessage = kCallback;
    // A shell that announced a new taskbar without losing the icon (the
    // broadcast reaches every program) still has it: it takes the state.
    if (!Shell_NotifyIconW(NIM_ADD, &nid) && !Shell_NotifyIconW(NIM_MODIFY, &nid)) return false;
    nid.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &nid);
    added_.store(true);
    apply();  // notices that waited for the icon
    return true;
  }

  void remove() {
    if (!added_.exchange(false)) return;
    NOTIFYICONDATAW nid = data();
    Shell_NotifyIconW(NIM_DELETE, &nid);
  }

  // Takes what Show and Notify left and hands it to the shell.
  void apply() {
    std::vector<TrayNotice> notices;
    {
      MutexLock l(mu_);
      applied_ = show_;
      // Notices wait while there is no icon to show them beside.
      if (added_.load()) notices.swap(notices_);
    }
    if (!added_.load()) return;
    NOTIFYICONDATAW nid = looks();
    Shell_NotifyIconW(NIM_MODIFY, &nid);
    for (const TrayNotice& n : notices) {
      NOTIFYICONDATAW info = data();
      info.uFlags = NIF_INFO;
      info.dwInfoFlags = NIIF_WARNING | NIIF_RESPECT_QUIET_TIME;
      copyField(info.szInfoTitle, n.title);
      copyField(info.szInfo, n.text);
      Shell_NotifyIconW(NIM_MODIFY, &info);
    }
  }

  void menu(int x, int y) {
    HWND h = hwnd_.load();
    HMENU m = CreatePopupMenu();
    if (m == nullptr) return;
    AppendMenuW(m, MF_STRING, QV_TRAY_CMD_OPEN, L"Open Quorvex Sync");
    AppendMenuW(m, MF_STRING, QV_TRAY_CMD_CHECK_NOW, L"Check now");
    if (applied_.paused) {
      AppendMenuW(m, MF_STRING, QV_TRAY_CMD_RESUME, L"Resume syncing");
    } else {
      AppendMenuW(m, MF_STRING, QV_TRAY_CMD_PAUSE, L"Pause syncing");
    }
    AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(m, MF_STRING, QV_TRAY_CMD_QUIT, L"Quit Quorvex Sync");
    SetMenuDefaultItem(m, QV_TRAY_CMD_OPEN, FALSE);
    // Without the foreground the menu would not close on a click elsewhere.
    SetForegroundWindow(h);
    const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    TrackPopupMenuEx(m, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, x, y, h, nullptr);
    PostMessageW(h, WM_NULL, 0, 0);
    DestroyMenu(m);
  }

  void command(UINT id) {
    switch (id) {
      case QV_TRAY_CMD_OPEN: call(actions_.open); break;
      case QV_TRAY_CMD_CHECK_NOW: call(actions_.checkNow); break;
      case QV_TRAY_CMD_PAUSE: if (actions_.setPaused) actions_.setPaused(true); break;
      case QV_TRAY_CMD_RESUME: if (actions_.setPaused) actions_.setPaused(false); break;
      case QV_TRAY_CMD_QUIT:
        // The icon goes first: a process that ends leaves it on the taskbar
        // until the mouse passes over it.
        remove();
        call(actions_.quit);
        break;
      default: break;
    }
  }

  static void call(const std::function<void()>& f) {
    if (f) f();
  }

  LRESULT handle(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
      startAdding();
      return 0;
    }
    switch (msg) {
      case kCallback:
        switch (LOWORD(lParam)) {
          case NIN_SELECT:
          case NIN_KEYSELECT:
          case NIN_BALLOONUSERCLICK: call(actions_.open); break;
          case WM_CONTEXTMENU: menu(GET_X_LPARAM(wParam), GET_Y_LPARAM(wParam)); break;
          default: break;
        }
        return 0;
      case WM_COMMAND:
        command(LOWORD(wParam));
        return 0;
      case kApply:
        apply();
        return 0;
      case WM_TIMER:
        if (wParam == kRetryTimer &&
            (add() || std::chrono::steady_clock::now() >= retryUntil_)) {
          KillTimer(h, kRetryTimer);
        }
        return 0;
      case kStop:
        remove();
        DestroyWindow(h);
        return 0;
      case WM_DESTROY:
        hwnd_.store(nullptr);
        PostQuitMessage(0);
        return 0;
      default:
        return DefWindowProcW(h, msg, wParam, lParam);
    }
  }

  static LRESULT CALLBACK windowProc(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<WinTray*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    return self != nullptr ? self->handle(h, msg, wParam, lParam) : DefWindowProcW(h, msg, wParam, lParam);
  }

  const TrayActions actions_;
  const TrayTimings timings_;

  Mutex mu_;  // what Show and Notify leave for the icon's thread
  TrayShow show_ GUARDED_BY(mu_);
  std::vector<TrayNotice> notices_ GUARDED_BY(mu_);

  std::atomic<HWND> hwnd_{nullptr};
  std::atomic<bool> added_{false};

  // The icon's thread alone uses these.
  TrayShow applied_;
  UINT taskbarCreated_ = 0;
  std::chrono::steady_clock::time_point retryUntil_{};
  HICON icons_[4] = {};
  HICON fallback_ = nullptr;

  std::jthread thread_;  // last: joined before the rest goes
};

}  // namespace

std::unique_ptr<Tray> StartTray(TrayActions actions, TrayTimings timings) {
  auto tray = std::make_unique<WinTray>(std::move(actions), timings);
  if (!tray->Start()) return nullptr;
  return tray;
}

}  // namespace qv::platform
