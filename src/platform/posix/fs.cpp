// POSIX implementation of platform_fs.h.
#include "platform_fs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "internal/file_ops.h"

namespace qv::fs {
namespace {

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  info.size = static_cast<int64_t>(st.st_size);
  // tv_sec is already the floor for times before the epoch.
  info.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  return info;
}

// Writes all of bytes to fd, resuming after partial writes and signals.
Result<> WriteAll(int fd, std::string_view bytes, const std::string& path) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(Op("write", path), errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

int FsyncRetry(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// The directory part of path, for flushing the directory entry of a rename.
std::string DirOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A NUL byte ends a path for the system, which would then act on the part
// before it: another path than the caller named.
bool HasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// A missing file, or a missing folder on its path, is a kind of its own.
ErrorKind KindOf(int err) { return err == ENOENT || err == ENOTDIR ? ErrorKind::kNotFound : ErrorKind::kOther; }

}  // namespace

const PathStyle& pathStyle() { return kPosixPaths; }

Result<> makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return Fail("mkdir: empty path");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError(Op("mkdir", path), ENOTDIR));
  }
  // Create each missing component from the top down, so that parents get the
  // same owner-only mode as the leaf.
  std::vector<size_t> ends;
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/' && path[i - 1] != '/') ends.push_back(i);
  }
  ends.push_back(path.size());
  for (size_t end : ends) {
    const std::string part = path.substr(0, end);
    if (::mkdir(part.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    int err = errno;
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;  // a file stands where a directory must go
    }
    // A parent we may not create (EACCES on "/home", say) may still exist as a
    // directory; only the final component decides.
    if (end != path.size() && (err == EACCES || err == EPERM || err == EROFS) &&
        ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      continue;
    }
    return Fail(ErrnoError(Op("mkdir", part), err));
  }
  return {};
}

Result<> replaceFileFrom(const std::string& path, const std::string& tmpPath,
                         const std::function<std::string_view()>& next) {
  int fd;
  do {
    fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrnoError(Op("open", tmpPath), errno));

  // Any failure before the rename leaves path alone and removes the partial
  // temporary file, which would otherwise hold disk space until the next save.
  auto abandon = [&](Error err) -> Result<> {
    ::close(fd);
    ::unlink(tmpPath.c_str());
    return Fail(std::move(err));
  };
  // An older temporary file keeps its mode under O_CREAT; it must not stay
  // readable by others once it holds the token.
  if (::fchmod(fd, 0600) != 0) return abandon(ErrnoError(Op("chmod", tmpPath), errno));
  for (std::string_view piece = next(); !piece.empty(); piece = next()) {
    if (auto w = WriteAll(fd, piece, tmpPath); !w) return abandon(w.error());
  }
  // Without this flush a power cut after the rename can leave path empty.
  if (FsyncRetry(fd) != 0) return abandon(ErrnoError(Op("sync", tmpPath), errno));
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpPath.c_str());
    return Fail(ErrnoError(Op("close", tmpPath), err));
  }
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpPath.c_str());
    return Fail(ErrnoError("rename " + tmpPath + " " + path, err));
  }

  // The rename itself is durable only once the directory is flushed.
  const std::string dir = DirOf(path);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(ErrnoError(Op("open", dir), errno));
  const int rc = FsyncRetry(dfd);
  const int err = errno;
  ::close(dfd);
  // Some file systems cannot flush a directory (EINVAL); the data itself is
  // already on disk then.
  if (rc != 0 && err != EINVAL) return Fail(ErrnoError(Op("sync", dir), err));
  return {};
}

Result<FileInfo> statPath(const std::string& path) {
  if (HasNul(path)) return Fail(ErrnoError(Op("stat", path), EINVAL));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError(Op("stat", path), errno, KindOf(errno)));
  return InfoOf(st);
}

bool samePath(std::string_view a, std::string_view b) {
  return cleanPath(a, pathStyle()) == cleanPath(b, pathStyle());
}

Result<InputFile> InputFile::Open(const std::string& path) {
  if (HasNul(path)) return Fail(ErrnoError(Op("open", path), EINVAL));
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrnoError(Op("open", path), errno, KindOf(errno)));
  return InputFile(fd, path);
}

Result<InputFile> InputFile::OpenBelow(const std::string& root, std::string_view rel) {
  const std::string path = joinClean(root, rel, kPosixPaths);
  auto fail = [&path](int err) { return Fail(ErrnoError(Op("open", path), err)); };
  // The names of rel, each checked before anything is opened.
  const std::optional<std::vector<std::string>> checked = relativeNames(rel, kPosixPaths);
  if (HasNul(root) || !checked) return fail(EINVAL);
  const std::vector<std::string>& names = *checked;
  auto openRetry = [](int dir, const char* name, int flags) {
    int fd;
    do {
      fd = dir < 0 ? ::open(name, flags) : ::openat(dir, name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
  };
  // The root without trailing separators, so that O_NOFOLLOW applies to its
  // last name: the scan lists nothing under a root that is a link either.
  std::string top = root;
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  int dir = openRetry(-1, top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return fail(errno);
  for (size_t k = 0; k + 1 < names.size(); ++k) {
    // O_NOFOLLOW: a link in place of the folder fails (ELOOP) instead of
    // leading elsewhere.
    const int next = openRetry(dir, names[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(dir);
    if (next < 0) return fail(err);
    dir = next;
  }
  // Looked at before opening, so that a pipe or a device is never opened;
  // the open itself refuses a link that replaced the file since.
  struct stat before;
  if (::fstatat(dir, names.back().c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    ::close(dir);
    return fail(err);
  }
  if (S_ISLNK(before.st_mode)) {
    ::close(dir);
    return fail(ELOOP);
  }
  if (!S_ISREG(before.st_mode)) {
    ::close(dir);
    return Fail(Error(Op("open", path) + ": not a regular file"));
  }
  const int fd = openRetry(dir, names.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const int err = errno;
  ::close(dir);
  if (fd < 0) return fail(err);
  InputFile file(fd, path);
  struct stat after;
  if (::fstat(fd, &after) != 0) return fail(errno);
  if (!S_ISREG(after.st_mode)) return Fail(Error(Op("open", path) + ": not a regular file"));
  // Reads of a regular file never wait anyway; the flag goes for clarity.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return file;
}

Result<> InputFile::Rewind() {
  if (::lseek(fd_, 0, SEEK_SET) != 0) return Fail(ErrnoError(Op("seek", path_), errno));
  return {};
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FileInfo> InputFile::Stat() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail(ErrnoError(Op("stat", path_), errno));
  return InfoOf(st);
}

Result<size_t> InputFile::Read(char* buf, size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(ErrnoError(Op("read", path_), errno));
  }
}

}  // namespace qv::fs
