// Windows implementation of platform_fs.h. Paths are UTF-8 inside the program
// and UTF-16 at every Windows call; both '\\' and '/' are read as separators
// and '\\' is written. Windows error codes become Errors here.
//
// The per-user folders the store lives in already keep other users out, so
// the owner-only modes of the POSIX layer have no counterpart here.


#include <errno.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"
#include "platform_fs.h"
#include "internal/file_ops.h"
#include "win.h"

namespace qv::platform::win {

// "<what>: <system message>" for a Windows error code, the message without
// its line break and final full stop, as the POSIX texts read; a missing file
// and one held by another program are kinds of their own.
Error winError(std::string_view what, DWORD code) {
  std::string text(what);
  text += ": ";
  text += platform::win::systemMessage(code);
  ErrorKind kind = ErrorKind::kOther;
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) kind = ErrorKind::kNotFound;
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) kind = ErrorKind::kFileHeld;
  return Error(std::move(text), kind);
}

// FILETIME counts 100 ns steps since 1601-01-01; whole Unix seconds, rounded
// down also before 1970 as the POSIX layer's tv_sec is.
int64_t unixSeconds(const FILETIME& ft) {
  constexpr int64_t kEpochDiff = 116444736000000000;  // 1601 -> 1970 in 100 ns
  constexpr int64_t kPerSecond = 10000000;
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) - kEpochDiff;
  int64_t secs = ticks / kPerSecond;
  if (ticks % kPerSecond < 0) --secs;
  return secs;
}

std::wstring extendedPath(std::wstring_view full) {
  std::wstring p(full);
  std::replace(p.begin(), p.end(), L'/', L'\\');
  auto sep = [](wchar_t c) { return c == L'\\'; };
  if (p.size() >= 4 && sep(p[0]) && sep(p[1]) && (p[2] == L'?' || p[2] == L'.') && sep(p[3])) return p;
  if (p.size() >= 3 && p[1] == L':' && sep(p[2]) &&
      ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z'))) {
    return L"\\\\?\\" + p;
  }
  if (p.size() >= 3 && sep(p[0]) && sep(p[1]) && !sep(p[2])) return L"\\\\?\\UNC\\" + p.substr(2);
  return p;
}

std::wstring longPath(const std::string& path) {
  const std::wstring wide = widen(path);
  if (wide.empty()) return {};
  // Already extended: Windows takes it as it stands, so it is not cleaned.
  if (wide.starts_with(L"\\\\?\\")) return wide;
  DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return {};
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return {};
  full.resize(n);
  return extendedPath(full);
}

std::wstring callPath(const std::string& path) {
  std::wstring p = longPath(path);
  return p.empty() ? widen(path) : p;
}

std::vector<std::wstring> belowPaths(const std::string& root, const std::vector<std::string>& names) {
  std::vector<std::wstring> out;
  std::wstring at = callPath(root);
  out.push_back(at);
  for (const std::string& name : names) {
    if (!at.empty() && at.back() != L'\\' && at.back() != L'/') at += L'\\';
    at += widen(name);
    out.push_back(at);
  }
  return out;
}

DWORD moveReplacing(const std::wstring& from, const std::wstring& to, const MoveRetry& retry) {
  for (int attempt = 1;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return ERROR_SUCCESS;
    }
    const DWORD err = GetLastError();
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || attempt >= retry.attempts) {
      return err;
    }
    if (retry.onHeld) retry.onHeld(err);
    // Nothing announces that the other program has let go: try again later.
    Sleep(static_cast<DWORD>(retry.pause.count()));
  }
}

}  // namespace qv::platform::win

namespace qv::platform {

Result<std::FILE*> openPrivateFile(const std::string& path) {
  // A wide-character open: the C library's narrow fopen would read a UTF-8
  // name in the ANSI code page. Others may read the file meanwhile (the log
  // open in an editor).
  HANDLE h = CreateFileW(win::widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(win::winError("open " + path, GetLastError()));
  // Binary: each line ends in "\n" alone, as on Linux.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    const int err = errno;
    CloseHandle(h);
    return Fail(ErrnoError("open " + path, err));
  }
  std::FILE* f = _fdopen(fd, "wb");
  if (f == nullptr) {
    const int err = errno;
    _close(fd);
    return Fail(ErrnoError("open " + path, err));
  }
  return f;
}

}  // namespace qv::platform

namespace qv::fs {
namespace {

using platform::win::callPath;
using platform::win::narrow;
using platform::win::unixSeconds;
using platform::win::widen;
using platform::win::winError;

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

bool IsSep(char c) { return isSeparator(c, kWindowsPaths); }
size_t VolumeLength(std::string_view p) { return volumeLength(p, kWindowsPaths); }

FileInfo InfoOf(DWORD attrs, DWORD sizeHigh, DWORD sizeLow, const FILETIME& mtime) {
  FileInfo info;
  info.directory = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.regular = !info.directory && (attrs & FILE_ATTRIBUTE_DEVICE) == 0;
  info.size = static_cast<int64_t>((static_cast<uint64_t>(sizeHigh) << 32) | sizeLow);
  info.mtime = unixSeconds(mtime);
  return info;
}

Result<FileInfo> InfoOfHandle(HANDLE h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION bi;
  if (!GetFileInformationByHandle(h, &bi)) return Fail(winError(Op("stat", path), GetLastError()));
  return InfoOf(bi.dwFileAttributes, bi.nFileSizeHigh, bi.nFileSizeLow, bi.ftLastWriteTime);
}

}  // namespace

const PathStyle& pathStyle() { return kWindowsPaths; }

Result<> makeDirs(const std::string& path, unsigned /*mode*/) {
  if (path.empty()) return Fail("mkdir: empty path");
  const std::wstring wpath = widen(path);
  DWORD attrs = GetFileAttributesW(wpath.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Fail(ErrnoError(Op("mkdir", path), ENOTDIR));
  }
  // Each level below the volume, from the top down.
  std::vector<size_t> ends;
  const size_t start = VolumeLength(path);
  for (size_t i = start + 1; i < path.size(); ++i) {
    if (IsSep(path[i]) && !IsSep(path[i - 1])) ends.push_back(i);
  }
  if (path.size() > start) ends.push_back(path.size());
  for (size_t end : ends) {
    const std::string part = path.substr(0, end);
    const std::wstring wpart = widen(part);
    if (CreateDirectoryW(wpart.c_str(), nullptr)) continue;
    const DWORD err = GetLastError();
    attrs = GetFileAttributesW(wpart.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if (attrs & FILE_ATTRIBUTE_DIRECTORY) continue;  // there already, or a level we may not create
      return Fail(ErrnoError(Op("mkdir", part), ENOTDIR));  // a file stands where a directory must go
    }
    return Fail(winError(Op("mkdir", part), err));
  }
  return {};
}

Result<> replaceFileFrom(const std::string& path, const std::string& tmpPath,
                         const std::function<std::string_view()>& next) {
  const std::wstring wtmp = widen(tmpPath);
  HANDLE raw = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return Fail(winError(Op("open", tmpPath), GetLastError()));
  std::unique_ptr<void, HandleCloser> file(raw);

  // Any failure before the move leaves path alone and removes the partial
  // temporary file.
  auto abandon = [&](Error err) -> Result<> {
    file.reset();
    DeleteFileW(wtmp.c_str());
    return Fail(std::move(err));
  };
  for (std::string_view piece = next(); !piece.empty(); piece = next()) {
    const char* p = piece.data();
    size_t left = piece.size();
    while (left > 0) {
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 1u << 30));
      DWORD done = 0;
      if (!WriteFile(raw, p, chunk, &done, nullptr)) return abandon(winError(Op("write", tmpPath), GetLastError()));
      p += done;
      left -= done;
    }
  }
  // Without this flush a power cut after the move can leave path empty.
  if (!FlushFileBuffers(raw)) return abandon(winError(Op("sync", tmpPath), GetLastError()));
  if (!CloseHandle(file.release())) {
    const DWORD err = GetLastError();
    DeleteFileW(wtmp.c_str());
    return Fail(winError(Op("close", tmpPath), err));
  }
  // Write-through makes the move itself durable before the call returns.
  if (const DWORD err = platform::win::moveReplacing(wtmp, widen(path)); err != ERROR_SUCCESS) {
    DeleteFileW(wtmp.c_str());
    return Fail(winError("rename " + tmpPath + " " + path, err));
  }
  return {};
}

Result<FileInfo> statPath(const std::string& path) {
  // Windows would end the name at the NUL and answer for what comes before.
  if (path.find('\0') != std::string::npos) return Fail(ErrnoError(Op("stat", path), EINVAL));
  const std::wstring wpath = callPath(path);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wpath.c_str(), GetFileExInfoStandard, &data)) {
    return Fail(winError(Op("stat", path), GetLastError()));
  }
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return InfoOf(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime);
  }
  // A link: the attributes above are the link's own. Opening it reaches what
  // it points to; no access right is asked for, only the metadata.
  HANDLE h = CreateFileW(wpath.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(winError(Op("stat", path), GetLastError()));
  std::unique_ptr<void, HandleCloser> owner(h);
  return InfoOfHandle(h, path);
}

bool samePath(std::string_view a, std::string_view b) {
  const std::wstring x = widen(cleanPath(a, pathStyle()));
  const std::wstring y = widen(cleanPath(b, pathStyle()));
  // Upper-cases each character before comparing, as NTFS does with names.
  return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()),
                              TRUE) == CSTR_EQUAL;
}

Result<InputFile> InputFile::Open(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Fail(ErrnoError(Op("open", path), EINVAL));
  // Others may go on reading, writing, renaming or deleting the file while we
  // read it, as they may on POSIX.
  HANDLE h = CreateFileW(callPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(winError(Op("open", path), GetLastError()));
  // The descriptor owns the handle from here on and closes it.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    const int err = errno;
    CloseHandle(h);
    return Fail(ErrnoError(Op("open", path), err));
  }
  return InputFile(fd, path);
}

Result<InputFile> InputFile::OpenBelow(const std::string& root, std::string_view rel) {
  const std::string path = joinClean(root, rel, kWindowsPaths);
  auto fail = [&path](int err) { return Fail(ErrnoError(Op("open", path), err)); };
  // The names of rel, each checked before anything is opened (":" would name
  // a stream or a drive).
  const std::optional<std::vector<std::string>> checked = relativeNames(rel, kWindowsPaths);
  if (root.empty() || root.find('\0') != std::string::npos || !checked) return fail(EINVAL);
  const std::vector<std::string>& names = *checked;
  // Windows opens by whole path, so each folder on the way, the root
  // included, is opened as itself (FILE_FLAG_OPEN_REPARSE_POINT: a junction or link is not entered)
  // and held open without delete sharing until the file is open: while held
  // it can be neither renamed nor replaced by a link.
  // Root is taken in its long form, so that a file deeper than 260
  // characters opens, and each name is appended to it as it stands.
  const std::vector<std::wstring> steps = platform::win::belowPaths(root, names);
  std::vector<std::unique_ptr<void, HandleCloser>> held;
  for (size_t k = 0; k < names.size(); ++k) {
    HANDLE h = CreateFileW(steps[k].c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(winError(Op("open", path), GetLastError()));
    held.emplace_back(h);
    BY_HANDLE_FILE_INFORMATION bi;
    if (!GetFileInformationByHandle(h, &bi)) return Fail(winError(Op("open", path), GetLastError()));
    if ((bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return fail(ELOOP);
    if ((bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail(ENOTDIR);
  }
  // Others may go on reading, writing, renaming or deleting the file while we
  // read it, as InputFile::Open allows.
  HANDLE h = CreateFileW(steps.back().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(winError(Op("open", path), GetLastError()));
  std::unique_ptr<void, HandleCloser> owner(h);
  BY_HANDLE_FILE_INFORMATION bi;
  if (!GetFileInformationByHandle(h, &bi)) return Fail(winError(Op("open", path), GetLastError()));
  if ((bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return fail(ELOOP);
  if ((bi.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0 ||
      GetFileType(h) != FILE_TYPE_DISK) {
    return Fail(Error(Op("open", path) + ": not a regular file"));
  }
  // The descriptor owns the handle from here on and closes it.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) return fail(errno);
  (void)owner.release();
  return InputFile(fd, path);
}

Result<> InputFile::Rewind() {
  if (fd_ < 0) return Fail(ErrnoError(Op("seek", path_), EBADF));
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(reinterpret_cast<HANDLE>(_get_osfhandle(fd_)), zero, nullptr, FILE_BEGIN)) {
    return Fail(winError(Op("seek", path_), GetLastError()));
  }
  return {};
}

InputFile::InputFile(InputFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) _close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) _close(fd_);
}

// The C library may stop the program on a descriptor it does not know, so a
// moved-from file is caught here, with the error POSIX would give.
Result<FileInfo> InputFile::Stat() const {
  if (fd_ < 0) return Fail(ErrnoError(Op("stat", path_), EBADF));
  return InfoOfHandle(reinterpret_cast<HANDLE>(_get_osfhandle(fd_)), path_);
}

Result<size_t> InputFile::Read(char* buf, size_t n) {
  if (fd_ < 0) return Fail(ErrnoError(Op("read", path_), EBADF));
  const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  DWORD got = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(_get_osfhandle(fd_)), buf, want, &got, nullptr)) {
    const DWORD err = GetLastError();
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return size_t{0};
    return Fail(winError(Op("read", path_), err));
  }
  return static_cast<size_t>(got);
}

}  // namespace qv::fs
