// Helpers that many test programs share: a temporary directory removed with
// its content, whole-file reads and writes, permission bits, a bounded wait
// for something that happens on another thread or in another process, and
// the built program run in the background with a home of its own.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace qv::testutil {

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
// directory.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "qv") {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Tests take away permissions; give them back so that removal works.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The whole content of path; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the content of path by bytes (the directory must exist).
inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The permission bits of path, or -1 when it cannot be read.
inline int Mode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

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

}  // namespace qv::testutil
