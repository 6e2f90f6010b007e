// win: the Windows layer's own toolkit, shared by the files of
// src/platform/windows/ that implement the platform headers — windows.h as
// they all see it, text conversion between the program's UTF-8 and the UTF-16
// of every Windows call, system error codes as Errors, file times, long
// paths and the replacing move of the file layer, the folder walk's reading
// of attributes, the executable search, and starting a child process with the
// shared `hidden` settings. The layer's test program uses them directly.
//
// Windows only; internal to src/platform/windows/.
//
// Thread rule: no state; every function may run on several threads at once.
#pragma once

// Every Windows file of the program sees windows.h the same way: the wide
// (UTF-16) functions, no rarely used parts, no min/max macros.
#ifndef UNICODE
#define UNICODE
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"

namespace qv::platform::win {

// UTF-8 to UTF-16 and back. Invalid sequences become U+FFFD; never fails.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's message for an error code (GetLastError, WSAGetLastError, an
// HRESULT or SECURITY_STATUS) without its line break and final full stop, as
// the POSIX texts read; "error <code>" when the system has none.
std::string systemMessage(unsigned long code);

// The full path of the program called name (a bare name such as "reg"), found
// by the usual search: each absolute directory of PATH in order, trying the
// extensions of PATHEXT (".COM;.EXE;.BAT;.CMD" when unset). Only .exe and .com
// files are taken: a batch file would hand our arguments to cmd.exe, which
// parses them by other rules. Relative PATH entries are passed over, so that
// the current directory never supplies the tool. Empty when not found.
std::string findProgram(std::string_view name);

// "<what>: <system message>" for a Windows error code, the message without
// its line break and final full stop, as the POSIX texts read. A missing file
// or folder is ErrorKind::kNotFound, a sharing or lock violation (the file
// held by another program) ErrorKind::kFileHeld.
Error winError(std::string_view what, DWORD code);

// A FILETIME (100 ns steps since 1601) as whole Unix seconds, rounded down
// also before 1970, as the POSIX layer's tv_sec is.
int64_t unixSeconds(const FILETIME& ft);

// The extended-length form of an absolute path, which the file calls read
// past 260 characters: "C:\x" -> "\\?\C:\x", "\\server\share\x" ->
// "\\?\UNC\server\share\x"; '/' becomes '\'. A path already in the
// "\\?\" or "\\.\" form, and one that is neither drive- nor UNC-absolute,
// is returned with only the separators changed.
std::wstring extendedPath(std::wstring_view full);

// The absolute, cleaned form of path (GetFullPathNameW: "." and ".." resolved
// against the current directory) in extended-length form. Empty when
// Windows cannot make it absolute.
std::wstring longPath(const std::string& path);

// The path a file call is handed for a caller's path: its long form, so that
// files deeper than 260 characters open even where long paths are not
// enabled system-wide; the path as it stands when longPath cannot make it
// absolute (the call then reports why).
std::wstring callPath(const std::string& path);

// The paths InputFile::OpenBelow opens one after the other for root and the
// names of a relative path: root itself, each folder below it, and last the
// file. Root is taken in its long form once (callPath) and each name is
// appended to it as it stands.
std::vector<std::wstring> belowPaths(const std::string& root, const std::vector<std::string>& names);

// The folder walk's reading of a listed entry's attributes and reparse tag
// (the tag only counts with FILE_ATTRIBUTE_REPARSE_POINT). isLink: a
// symbolic link or junction, which the walk neither enters nor records (a
// reparse point without a tag counts as one). isRegularFile: a file that is
// not a folder, not a device, and carries no reparse point but data
// deduplication's (cloud placeholders are not regular).
bool isLink(DWORD attrs, DWORD tag);
bool isRegularFile(DWORD attrs, DWORD tag);

// How often a replacing move is tried while the target is held by another
// program, and how long apart.
struct MoveRetry {
  int attempts = 10;
  std::chrono::milliseconds pause{100};
  // Called after each attempt that found the target held, with its error
  // code (tests use it to release the target at that moment).
  std::function<void(DWORD)> onHeld;
};

// Moves from over to with MoveFileExW(REPLACE_EXISTING | WRITE_THROUGH).
// Virus scanners, indexers and backup tools hold a file for a moment after it
// changed; a move that fails with ERROR_ACCESS_DENIED or
// ERROR_SHARING_VIOLATION is therefore tried again, up to retry.attempts
// times in all (about a second by default). Returns ERROR_SUCCESS or the
// last attempt's error code; any other failure is returned at once.
DWORD moveReplacing(const std::wstring& from, const std::wstring& to, const MoveRetry& retry = {});

enum class Wait {
  kNo,             // return once the child has started
  kForExit,        // return when the child has ended
  kCollectOutput,  // collect standard output until it closes, then wait for exit
};

struct ChildRun {
  bool started = false;        // the process was created
  unsigned long exitCode = 0;  // valid when started and waited for
  std::string out;             // standard output (kCollectOutput only), as bytes
};

// Starts program (a full path) with args, each reaching the child as exactly
// one argument (argv[0] is program itself), with the shared `hidden` step:
// window shown hidden, CREATE_NO_WINDOW, standard input empty, standard error
// discarded, standard output discarded unless collected, and only those
// handles inherited. Failures are reported only through started = false.
ChildRun runHidden(const std::string& program, const std::vector<std::string>& args, Wait wait);

// Registers the window class className with proc and makes a window of it
// that is never shown and kept off the taskbar and the task switcher: a
// top-level window, so that it hears broadcasts (the end of the session, a
// restarted taskbar). param reaches proc with WM_NCCREATE. Returns the window,
// or nullptr when none can be made.
HWND hiddenWindow(const wchar_t* className, WNDPROC proc, void* param);

}  // namespace qv::platform::win
