// platform: the desktop layer — opening the page in the default browser,
// registering the start at log-on, the native folder chooser, the requests to
// end the program, and the few facts about the computer and its C library
// that the rest of the program needs, among them the settings it keeps for
// every program (the content types it registers, its proxy settings), handed
// over as they are stored: the portable modules (content_type, proxy) hold the
// rules that read them. Each child process starts from an argument vector
// (never through a shell), hidden, with empty standard input, and is never
// reported on when it fails.
//
// Implemented by posix/desktop.cpp (xdg-open, the XDG autostart entry,
// zenity/kdialog) and windows/desktop.cpp (rundll32, reg, PowerShell), with
// stop.cpp and errno_message.cpp (with releaseFreeMemory) beside each; the
// stored settings by content_types.cpp and proxy_system.cpp.
//
// Thread rule: no state; every function may run on several threads at once.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.h"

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

// The C library's message for an errno value ("No such file or directory");
// a text with the number when it has none.
std::string errnoMessage(int err);

// The value of an environment variable, empty when unset.
std::string getEnv(const char* name);

// The program's command line as UTF-8, the program's name first. POSIX: argv
// as given. Windows: the wide command line (GetCommandLineW) split by
// CommandLineToArgvW, so that arguments outside the ANSI code page arrive
// intact; argc and argv are used only when it cannot be read.
std::vector<std::string> commandLine(int argc, char** argv);

// Opens path for writing: created owner-only (0600) if missing, emptied and
// made owner-only if present. Returns the stream, which the caller closes.
// Errors read like "open <path>: <reason>".
Result<std::FILE*> openPrivateFile(const std::string& path);

// Gives the heap's free memory back to the system, so that what a large pass
// used for a moment is not held until the next one. Never fails.
void releaseFreeMemory();

// Holds back the requests to end the program that the system or the user
// sends (SIGTERM, SIGINT and SIGHUP on POSIX), in the calling thread and in
// every thread started from it afterwards, so that only waitStopRequest sees
// them. Call it before any other thread starts. Does nothing on Windows.
void holdStopRequests();

// Waits, blocking the calling thread for the life of the process, for the
// system or the user to ask the program to end, and runs onStop for each
// request; onStop saves what must survive and ends the process (should it
// return, waiting goes on). POSIX: one of the signals held back by
// holdStopRequests, taken on the calling thread (no work runs in a signal
// handler). Windows: the end of the session (WM_QUERYENDSESSION, or
// WM_ENDSESSION when the session does end) to a hidden window of the calling
// thread, onStop running before the message is answered; and a console's
// Ctrl+C, Ctrl+Break, close, log-off or shutdown event, onStop running on the
// system's handler thread before the handler returns. So onStop may run on
// two threads at once. Call once, from a thread that does nothing else.
void waitStopRequest(const std::function<void()>& onStop);

// The content types the system registers for file extensions, in the forms it
// keeps them; earlier entries take precedence over later ones.
struct RegisteredTypes {
  // The texts of shared-mime-info "globs2" files, the most important first
  // (the user's data directory, then XDG_DATA_DIRS).
  std::vector<std::string> mimeGlobs;
  // The texts of mime.types files, which count after every globs2 file.
  std::vector<std::string> mimeTypes;
  // Entries the system keeps one by one (the Windows registry): extension
  // with its dot, in lower case, and its content type.
  std::vector<std::pair<std::string, std::string>> entries;
};

// Reads what the system registers. Files or keys that cannot be read are left
// out; nothing is an error, and nothing registered gives an empty record.
RegisteredTypes registeredContentTypes();

// A system proxy setting in the Windows form: list names the proxy
// ("host:port", or "scheme=host:port" entries), bypass the hosts reached
// directly; an empty list means a direct connection.
struct SystemProxySetting {
  std::string list;
  std::string bypass;
};

// The proxy setting the system holds for url: on Windows the result of
// automatic detection or the PAC script for url when they give one, else the
// user's fixed proxy with its bypass list; on Linux, which keeps none, always
// a direct connection. Errors: the settings cannot be read ("the Windows proxy
// settings could not be read (error N)").
Result<SystemProxySetting> systemProxySetting(std::string_view url);

}  // namespace qv::platform
