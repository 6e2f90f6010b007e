// Plays the shell's and the menu's part towards the program's notification-
// area icon, for the taskbar test: what a restarted Explorer does (it has
// forgotten every icon, then announces the new taskbar to every top-level
// window), and what the popup menu posts when an item is chosen.
//
//   tray_shell.exe forget     the program's icon goes, as when Explorer ends
//   tray_shell.exe created    the "TaskbarCreated" broadcast of a new Explorer
//   tray_shell.exe command open|check|pause|resume|quit
//                             WM_COMMAND of that menu item to the program's window
//   tray_shell.exe menu       prints the open popup menu's screen rectangle as
//                             "left top right bottom"
//
// Exit status 0 on success, 2 on a wrong command line, 3 when the program's
// window (or an open menu) is not there, 4 when the shell refused.

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "tray_ids.h"

namespace {

HWND programWindow() { return FindWindowW(L"QuorvexSyncTray", nullptr); }

HWND openMenu = nullptr;

BOOL CALLBACK findMenu(HWND h, LPARAM) {
  wchar_t name[16] = {};
  GetClassNameW(h, name, 16);
  if (std::wcscmp(name, L"#32768") == 0 && IsWindowVisible(h)) {
    openMenu = h;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const std::wstring verb = argv[1];
  if (verb == L"created") {
    return SendNotifyMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0) ? 0 : 4;
  }
  if (verb == L"menu") {
    EnumWindows(findMenu, 0);
    RECT r{};
    if (openMenu == nullptr || !GetWindowRect(openMenu, &r)) return 3;
    std::printf("%ld %ld %ld %ld\n", r.left, r.top, r.right, r.bottom);
    return 0;
  }
  HWND h = programWindow();
  if (h == nullptr) return 3;
  if (verb == L"forget") {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = h;
    nid.uID = 1;
    return Shell_NotifyIconW(NIM_DELETE, &nid) ? 0 : 4;
  }
  if (verb == L"command" && argc == 3) {
    const std::wstring item = argv[2];
    UINT id = item == L"open"     ? QV_TRAY_CMD_OPEN
              : item == L"check"  ? QV_TRAY_CMD_CHECK_NOW
              : item == L"pause"  ? QV_TRAY_CMD_PAUSE
              : item == L"resume" ? QV_TRAY_CMD_RESUME
              : item == L"quit"   ? QV_TRAY_CMD_QUIT
                                  : 0;
    if (id == 0) return 2;
    return PostMessageW(h, WM_COMMAND, MAKEWPARAM(id, 0), 0) ? 0 : 4;
  }
  return 2;
}
