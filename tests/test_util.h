// Helpers that many test programs share: a temporary directory removed with
// its content, whole-file reads and writes, a file of a given size and
// modification time, a scoped environment variable, a bounded wait for
// something that happens on another thread or in another process, the texts
// in which the two systems differ (separators, the system's reasons, local
// time); on POSIX also permission bits, the built program run in the
// background with a home of its own, and a program run with its own
// arguments and environment. Paths are UTF-8 text on both platforms.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "errors.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace qv::testutil {

// The platform's path separator, for paths that tests compare as text.
#ifdef _WIN32
inline constexpr char kSep = '\\';
#else
inline constexpr char kSep = '/';
#endif

// p with each "/" written as the platform's separator.
inline std::string Native(std::string p) {
  for (char& c : p) {
    if (c == '/') c = kSep;
  }
  return p;
}

// A failure's text "<what>: <reason>". Linux's texts are fixed (linuxText is
// the whole of it); Windows words its own reasons (and wine its own again), so
// there the text must start with windowsWhat ("open <path>: ") and some reason
// must follow.
inline void ExpectSystemError(const Error& e, [[maybe_unused]] const std::string& linuxText,
                              [[maybe_unused]] const std::string& windowsWhat) {
#ifdef _WIN32
  EXPECT_TRUE(e.text().starts_with(windowsWhat)) << e.text() << "\nwanted first: " << windowsWhat;
  EXPECT_GT(e.text().size(), windowsWhat.size()) << "no reason: " << e.text();
#else
  EXPECT_EQ(e.text(), linuxText);
#endif
}

// t as local time, with the time zone read again from TZ first when
// reloadZone is set.
inline std::tm LocalTime(std::time_t t, bool reloadZone = false) {
  std::tm tm{};
#ifdef _WIN32
  if (reloadZone) ::_tzset();
  ::localtime_s(&tm, &t);
#else
  if (reloadZone) ::tzset();
  ::localtime_r(&t, &tm);
#endif
  return tm;
}

// UTF-8 text as a std::filesystem path (the narrow constructor would read the
// ANSI code page on Windows), and back.
inline std::filesystem::path FsPath(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}
inline std::string Utf8(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// Whether text has the shape of pattern, byte for byte, where '9' stands for
// any ASCII digit: kLogStamp is the date and time in front of a log line.
inline bool HasShape(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); i++) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (pattern[i] == '9' ? !digit : text[i] != pattern[i]) return false;
  }
  return true;
}
inline constexpr std::string_view kLogStamp = "9999/99/99 99:99:99 ";

// A fresh directory "<prefix>-XXXXXX" under the system's temporary directory,
// removed with all its content when the object goes away. Stops the test
// program when none can be made, rather than let a test work in the current
// directory. tmp / "a/b" joins with the platform separator ("a/b" stays as
// given).
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "qv") {
#ifdef _WIN32
    std::random_device rd;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const std::filesystem::path p = std::filesystem::temp_directory_path() /
                                      FsPath(std::string(prefix) + "-" + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(p, ec)) path_ = Utf8(p);
    }
    if (path_.empty()) std::abort();
#else
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
#endif
  }
  ~TempDir() {
    namespace stdfs = std::filesystem;
    const stdfs::path top = FsPath(path_);
    std::error_code ec, entryEc;
    // Tests take away permissions, also of folders deep inside; give each
    // folder (not what a link points at) its owner's rights back before it is
    // entered, so that removal works.
    stdfs::permissions(top, stdfs::perms::owner_all, ec);
    for (auto it = stdfs::recursive_directory_iterator(top, stdfs::directory_options::skip_permission_denied, ec);
         !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->symlink_status(entryEc).type() == stdfs::file_type::directory) {
        stdfs::permissions(it->path(), stdfs::perms::owner_all, stdfs::perm_options::add, entryEc);
      }
    }
    stdfs::remove_all(top, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + kSep + std::string(name); }

 private:
  std::string path_;
};

// Creates root/rel and its folders: size bytes long with no data written
// (sparse where the file system allows), modified at sec + nsec after the
// epoch (before it for a negative sec; Windows keeps whole 100 ns steps).
// A failure is the test's.
inline void MakeFile(const std::string& root, const std::string& rel, int64_t size, int64_t sec,
                     long nsec = 0) {
#ifdef _WIN32
  const std::filesystem::path p = FsPath(root) / FsPath(rel);
  std::filesystem::create_directories(p.parent_path());
  HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << Utf8(p);
  LARGE_INTEGER end;
  end.QuadPart = size;
  EXPECT_TRUE(SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && SetEndOfFile(h)) << Utf8(p);
  const uint64_t ticks = static_cast<uint64_t>((sec + 11'644'473'600) * 10'000'000 + nsec / 100);
  const FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &ft)) << Utf8(p);
  CloseHandle(h);
#else
  const std::filesystem::path p = std::filesystem::path(root) / rel;
  std::filesystem::create_directories(p.parent_path());
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << p;
  const timespec times[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
  EXPECT_EQ(::futimens(fd, times), 0) << p;
  ::close(fd);
#endif
}

// The whole content of path; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(FsPath(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the content of path by bytes (the directory must exist).
inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(FsPath(path), std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The lines of text, without their line breaks.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Sets (or, with nullopt, unsets) an environment variable for one scope, as
// the program reads it (the process environment and the C library's copy).
// On Windows an empty value unsets the variable, as Windows has no empty
// ones.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
#ifdef _WIN32
    auto wide = [](std::string_view s) {
      std::wstring w(s.size(), L'\0');
      w.resize(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()),
                                                       w.data(), static_cast<int>(w.size()))));
      return w;
    };
    _wputenv_s(wide(name_).c_str(), value ? wide(*value).c_str() : L"");
#else
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
#endif
  }

  std::string name_;
  std::optional<std::string> old_;
};

// Waits up to limit for done() to hold, looking every 5 ms; true when it did.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

#ifndef _WIN32
// The permission bits of path, or -1 when it cannot be read.
inline int Mode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// The program at path started with --background: its data directory is
// home/data, HOME is home and XDG_CONFIG_HOME home/xdg; the rest of this
// process's environment is passed on but for QUORVEX_* variables. Killed and
// reaped when the object goes.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::string& path, const std::string& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string v = *e;
      if (v.starts_with("QUORVEX_") || v.starts_with("HOME=") || v.starts_with("XDG_")) continue;
      env.push_back(v);
    }
    env.push_back("QUORVEX_SYNC_HOME=" + home + "/data");
    env.push_back("HOME=" + home);
    env.push_back("XDG_CONFIG_HOME=" + home + "/xdg");
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string prog = path, flag = "--background";
    char* argv[] = {prog.data(), flag.data(), nullptr};
    if (posix_spawn(&pid_, prog.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
  }
  ~BackgroundProgram() { Kill(); }
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  bool started() const { return pid_ > 0; }
  // True while the program has not ended; one that ended is reaped here.
  bool running() {
    if (pid_ <= 0 || reaped_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) return true;
    reaped_ = true;
    return false;
  }
  // Sends sig and waits up to limit for the program to end; its exit status,
  // or -1 when it was not running, did not end in time (it is then killed) or
  // ended by a signal.
  int StopWith(int sig, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (!running()) return -1;
    ::kill(pid_, sig);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        Kill();
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // SIGKILL and reap; true when the program was still running.
  bool Kill() {
    if (!running()) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return true;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// One run of the program at path with args, this process's environment with
// env laid over it, empty standard input, and standard output and error kept
// in files under outDir; killed when the object goes away.
class Program {
 public:
  Program(const std::string& path, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, const std::string& outDir,
          std::optional<mode_t> umask = std::nullopt)
      : out_(outDir + "/out." + std::to_string(serial_)), err_(outDir + "/err." + std::to_string(serial_)) {
    serial_++;
    std::vector<std::string> argStore = {path};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; e++) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> envStore;
    for (const auto& [k, v] : merged) envStore.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    mode_t old = umask ? ::umask(*umask) : 0;
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    if (umask) ::umask(old);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Program() { Kill(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The exit status, or -1 when it did not end within limit (it is killed).
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (pid_ < 0) return -1;
    if (!Eventually([&] { return Reap(false); }, limit)) {
      Kill();
      return -1;
    }
    return status_;
  }
  bool Running() { return pid_ > 0 && !Reap(false); }
  void Kill() {
    if (pid_ > 0 && !Reap(false)) {
      ::kill(pid_, SIGKILL);
      Reap(true);
    }
  }
  std::string Stdout() const { return ReadFile(out_); }
  std::string Stderr() const { return ReadFile(err_); }

 private:
  bool Reap(bool block) {
    if (reaped_) return true;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r != pid_) return false;
    reaped_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }
  static inline int serial_ = 0;
  std::string out_, err_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

#endif  // !_WIN32

}  // namespace qv::testutil
