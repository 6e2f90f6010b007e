// platform: the desktop layer — opening the page in the default browser,
// registering the start at log-on, the native folder chooser, and the few
// facts about the computer that the rest of the program needs. Each child
// process starts from an argument vector (never through a shell), hidden, with
// empty standard input, and is never reported on when it fails.
//
// Implemented by platform_linux.cpp (xdg-open, the XDG autostart entry,
// zenity/kdialog) and platform_windows.cpp (rundll32, reg, PowerShell).
//
// Thread rule: no state; every function may run on several threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

// Starts the default browser on url and returns at once; failures are silent.
void openBrowser(const std::string& url);

// Registers the running program to start at log-on with --background,
// replacing an older entry. Returns when done; failures are silent.
void setAutostart();

// Shows the native folder chooser and blocks until it closes. Returns the
// chosen absolute path, trimmed, or empty text when cancelled or when no
// chooser can be shown.
std::string pickFolder();

// The computer's host name; empty if it cannot be read.
std::string hostName();

// The full path of the running program file; empty if it cannot be found.
std::string programPath();

// The per-user configuration directory (XDG config home on Linux, %AppData%
// on Windows); empty if it cannot be determined.
std::string userConfigDir();

// The value of an environment variable, empty when unset.
std::string getEnv(const char* name);

}  // namespace qv::platform
