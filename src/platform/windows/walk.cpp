// The tree walk on Windows: one FindFirstFileExW listing per folder
// (FindExInfoBasic, FIND_FIRST_EX_LARGE_FETCH), which carries each entry's
// type, size and modification time, so no file is opened. Folders are named by
// their extended-length paths ("\\?\C:\...", "\\?\UNC\server\share\...") so
// that trees deeper than 260 characters are read. Links and junctions
// (symbolic-link and mount-point reparse points) are neither entered nor
// recorded, the root included; other reparse points on folders (cloud storage)
// leave them ordinary folders, and on files only data deduplication's keeps a
// file regular. The walker threads and the order of the result are those of
// the Linux walk.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform_walk.h"
#include "internal/walk_tasks.h"
#include "win.h"

#ifndef IO_REPARSE_TAG_DEDUP
#define IO_REPARSE_TAG_DEDUP 0x80000013L
#endif

namespace qv::platform::win {

bool isLink(DWORD attrs, DWORD tag) {
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  // Wine shows a folder link with the attribute and no tag: a link too.
  return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT || tag == 0;
}

bool isRegularFile(DWORD attrs, DWORD tag) {
  if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return false;
  return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0 || tag == IO_REPARSE_TAG_DEDUP;
}

}  // namespace qv::platform::win

namespace qv::fs {

namespace {

using platform::win::isLink;
using platform::win::isRegularFile;
using platform::win::unixSeconds;
using platform::win::winError;

bool isDotOrDotDot(const wchar_t* n) {
  return n[0] == L'.' && (n[1] == L'\0' || (n[1] == L'.' && n[2] == L'\0'));
}

// A name as UTF-8; false when it is not valid UTF-16 (a lone surrogate),
// which no relative path could carry to the service and back.
bool utf8Name(const wchar_t* name, std::string& out) {
  const int len = static_cast<int>(std::wcslen(name));
  const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, name, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return false;
  out.resize(static_cast<size_t>(n));
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, name, len, out.data(), n, nullptr, nullptr);
  return true;
}

// One entry of a listing that the walk takes.
struct Entry {
  std::string name;     // UTF-8
  std::wstring wname;   // as listed, for folders
  bool dir = false;
  int64_t size = 0;
  int64_t mtime = 0;
};

// Lists one folder by its extended-length path (no trailing separator).
struct WinLister {
  using Dir = std::wstring;
  // Returns 0, or the error code of a failed listing of dir itself.
  unsigned long list(walk::Walker<WinLister>& w, const std::wstring& dir, int depth);
  static void release(std::wstring&) {}
};

unsigned long WinLister::list(walk::Walker<WinLister>& w, const std::wstring& dir, int depth) {
  const walk::DepthRules here = walk::depthRules(w.options(), depth);
  std::vector<Entry> entries;
  DWORD err = 0;

  const std::wstring pattern = dir + L"\\*";
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    err = GetLastError();
    // A drive's root with nothing in it has not even "." and "..".
    return err == ERROR_FILE_NOT_FOUND ? 0 : err;
  }
  std::string name;
  do {
    if (isDotOrDotDot(fd.cFileName)) continue;
    const DWORD attrs = fd.dwFileAttributes;
    const DWORD tag = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) ? fd.dwReserved0 : 0;
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
      if (!here.dirs || isLink(attrs, tag)) continue;
      if (!utf8Name(fd.cFileName, name) || !w.filter().enterDir(name)) continue;
      entries.push_back(Entry{name, fd.cFileName, true, 0, 0});
    } else {
      if (!here.files || !isRegularFile(attrs, tag)) continue;
      if (!utf8Name(fd.cFileName, name) || !w.filter().takeFile(name)) continue;
      const int64_t size =
          static_cast<int64_t>((static_cast<uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow);
      entries.push_back(Entry{name, {}, false, size, unixSeconds(fd.ftLastWriteTime)});
    }
  } while (FindNextFileW(h, &fd));
  if (const DWORD e = GetLastError(); e != ERROR_NO_MORE_FILES) err = e;  // what was read still counts
  FindClose(h);

  walk::sortInPathOrder(
      entries, [](const Entry& e) { return std::string_view(e.name); }, [](const Entry& e) { return e.dir; });

  for (Entry& e : entries) {
    if (e.dir) {
      w.enter(dir + L"\\" + e.wname, e.name, depth);
    } else {
      w.record(e.name, e.size, e.mtime);
    }
  }
  return err;
}

// The root's own reparse tag, read from the link itself (0 when it has none
// or it cannot be read).
DWORD rootTag(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  FILE_ATTRIBUTE_TAG_INFO info{};
  const bool ok = GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info);
  CloseHandle(h);
  return ok ? info.ReparseTag : 0;
}

}  // namespace

Result<FileTable> walkTree(const std::string& root, const WalkFilter& filter,
                           const WalkOptions& options) {
  std::wstring path = platform::win::longPath(root);
  if (path.empty()) return Fail(winError("open " + root, ERROR_INVALID_NAME));
  // No trailing separator, except after a drive ("\\?\C:\" names the drive's
  // root; "\\?\C:" would not).
  while (path.size() > 1 && path.back() == L'\\' && !(path.size() >= 2 && path[path.size() - 2] == L':')) {
    path.pop_back();
  }
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Fail(winError("open " + root, GetLastError()));
  // A link, a junction or a plain file gives an empty result.
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return FileTable{};
  if (isLink(attrs, (attrs & FILE_ATTRIBUTE_REPARSE_POINT) ? rootTag(path) : 0)) return FileTable{};
  // FindFirstFileExW wants "\\?\C:\*", not "\\?\C:\\*".
  if (path.back() == L'\\') path.pop_back();

  const int threads = walk::walkThreads(options, static_cast<int>(std::thread::hardware_concurrency()));
  FileTable result;
  const unsigned long rootErr = walk::walkAll<WinLister>(path, filter, options, threads, result);
  if (rootErr != 0) return Fail(winError("read " + root, static_cast<DWORD>(rootErr)));
  return result;
}

}  // namespace qv::fs
