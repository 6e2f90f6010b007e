// platform_fs: the file-system calls that each platform implements — durably
// replacing a file, creating directories, reading metadata, opening files for
// streamed reading, and the platform's path rules (pathStyle). System error
// codes become Errors here and nowhere else.
//
// Implemented by posix/fs.cpp and windows/fs.cpp. What only builds on these
// (whole-file reads and writes, the path join and clean in the platform's
// style) is written once in fs.h.
//
// Thread rule: no shared state. An InputFile belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "errors.h"
#include "path.h"

namespace qv::fs {

// The platform's path rules: kPosixPaths, or kWindowsPaths (both separators
// read, '\\' written, drives and shares) on Windows.
const PathStyle& pathStyle();

// Creates path and any missing parents with the given permissions (owner-only
// by default). An existing directory is not an error, nor is a parent that
// exists but may not be created (EACCES on "/home"). Errors read like
// "mkdir <part>: <reason>" for the first part that could not be made, ENOTDIR
// where a file stands; an empty path is an error.
Result<> makeDirs(const std::string& path, unsigned mode = 0700);

// Writes the bytes that next gives, piece by piece, to tmpPath (created with
// owner-only permissions or truncated), flushes it to stable storage, renames
// it over path and flushes path's directory: a large file need not be held
// whole. next is called until it returns an empty piece, and each piece is
// written before the next call. Returns the first failure; path is then as it
// was before.
Result<> replaceFileFrom(const std::string& path, const std::string& tmpPath,
                         const std::function<std::string_view()>& next);

struct FileInfo {
  bool regular = false;    // a regular file
  bool directory = false;  // a directory
  int64_t size = 0;        // bytes
  int64_t mtime = 0;       // whole seconds since the Unix epoch (fraction dropped)
};

// Metadata of path, following symbolic links. Errors read like
// "stat <path>: <reason>"; a path holding a NUL byte is EINVAL, a missing
// one ErrorKind::kNotFound.
Result<FileInfo> statPath(const std::string& path);

// True when a and b are the same path written two ways: equal after
// cleanPath (separators, "." and "..", a trailing separator) and, on
// Windows, also without regard to letter case, the drive letter's included,
// as the file system itself compares names. Nothing is read from the disk.
bool samePath(std::string_view a, std::string_view b);

// A file opened for reading, closed when the object goes away.
class InputFile {
 public:
  // Opens path for reading. Errors read like "open <path>: <reason>"; a
  // path holding a NUL byte is EINVAL. A missing file (or folder on the way)
  // is ErrorKind::kNotFound, and on Windows a file that another program
  // holds without sharing it ErrorKind::kFileHeld.
  static Result<InputFile> Open(const std::string& path);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Opens the regular file that rel names below root for reading without
  // following a link anywhere on the way: each folder of rel and the file
  // itself are opened one after the other, each from the one before, and a
  // symbolic link (on Windows any reparse point) at any step is refused, also
  // one put in place after an earlier check; so is a root that is itself a
  // link (the scan lists nothing below one). rel holds plain names joined by "/"
  // (on Windows also "\\"), none empty, "." or "..". The file's path() is
  // joinClean(root, rel) of fs.h. Errors read like "open <that path>: <reason>": a
  // link gives ELOOP or ENOTDIR, anything but a regular file "not a regular
  // file" (a pipe or device is never opened), an empty or unsafe rel EINVAL.
  static Result<InputFile> OpenBelow(const std::string& root, std::string_view rel);

  // Metadata of the open file.
  Result<FileInfo> Stat() const;
  // Back to the first byte, for a body sent again.
  Result<> Rewind();
  // Reads up to n bytes at the current position; 0 at the end of the file.
  Result<size_t> Read(char* buf, size_t n);
  const std::string& path() const { return path_; }

 private:
  InputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace qv::fs
