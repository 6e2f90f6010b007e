// The desktop layer on Linux and other XDG desktops: xdg-open for the page,
// an XDG autostart entry for the start at log-on, zenity or kdialog as the
// folder chooser.
//
// Child programs are looked up on PATH here and started by their full path
// from an argument vector, so no URL or path can change the command. Each
// child gets /dev/null for the standard streams it does not use, default
// signal handling and none of our other descriptors (the listening socket
// must not live on in a browser after this process ends).

#include "platform.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fs.h"
#include "text.h"
#include "xdg.h"

extern char** environ;

namespace qv::platform {

namespace {

constexpr std::string_view kAutostartName = "quorvex-sync.desktop";
constexpr const char* kChooserTitle = "Folder with your customers' files";

// The full path of an executable file called name in one of PATH's absolute
// directories; empty when there is none. Relative and empty entries would
// make the working directory part of the search, so they are skipped.
std::string findOnPath(std::string_view name) {
  std::string path = getEnv("PATH");
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string_view dir(path.data() + start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

// argv for exec: pointers into args, which must outlive the result.
std::vector<char*> argvOf(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Runs exe detached: a short-lived intermediate child forks the real one and
// exits at once, so the real child is adopted by the system's reaper and never
// becomes our zombie, and we wait only for the intermediate one. Between fork
// and exec only async-signal-safe calls are made (another thread may hold a
// lock of the allocator at the moment of the fork).
void spawnDetached(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<char*> argv = argvOf(exe, args);
  char** envp = environ;
  long maxFd = ::sysconf(_SC_OPEN_MAX);
  if (maxFd < 0 || maxFd > 65536) maxFd = 65536;

  pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    if (::fork() != 0) ::_exit(0);
    ::setsid();  // out of our session: a signal to our terminal's group spares it
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++) ::sigaction(sig, &dfl, nullptr);
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) ::_exit(127);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (::close_range(3, ~0U, 0) != 0) {
      for (long fd = 3; fd < maxFd; fd++) ::close(static_cast<int>(fd));
    }
    ::execve(exe.c_str(), argv.data(), envp);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

struct Captured {
  bool ok = false;  // started and ended with exit status 0
  std::string out;  // its standard output
};

// Runs exe with stdin and stderr on /dev/null and waits for it, collecting its
// standard output.
Captured runCapture(const std::string& exe, const std::vector<std::string>& args) {
  Captured result;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return result;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv = argvOf(exe, args);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    return result;
  }

  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n > 0) {
      result.out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(pipeFds[0]);

  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  result.ok = waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

}  // namespace

void openBrowser(const std::string& url) {
  std::string exe = findOnPath("xdg-open");
  if (exe.empty()) return;
  spawnDetached(exe, {url});
}

std::string desktopExecQuote(std::string_view path) {
  // First the quoting of the Exec key: the argument in double quotes, the
  // four characters that keep a meaning there escaped, '%' doubled because a
  // field code would otherwise be expanded.
  std::string quoted = "\"";
  for (char c : path) {
    switch (c) {
      case '"':
      case '`':
      case '$':
      case '\\':
        quoted += '\\';
        quoted += c;
        break;
      case '%':
        quoted += "%%";
        break;
      default:
        quoted += c;
    }
  }
  quoted += '"';
  // Then the escapes of a string value, which a reader undoes first.
  std::string value;
  value.reserve(quoted.size());
  for (char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

std::string autostartEntry(std::string_view programPath) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quorvex Sync\n"
         "Exec=" +
         desktopExecQuote(programPath) + " --background\n";
}

void setAutostart() {
  std::string exe = programPath();
  std::string config = userConfigDir();
  if (exe.empty() || config.empty()) return;
  // New directories of the XDG base directories are owner-only.
  std::string dir = config + "/autostart";
  if (!fs::makeDirs(dir, 0700)) return;
  // Through a temporary file beside it, so that a session starting at the same
  // moment reads the old entry or the new one.
  const std::string name(kAutostartName);
  (void)fs::replaceFile(dir + "/" + name, dir + "/." + name + "." + std::to_string(::getpid()) + ".tmp",
                        autostartEntry(exe));
}

std::string pickFolder() {
  std::string exe = findOnPath("zenity");
  std::vector<std::string> args = {"--file-selection", "--directory", "--title", kChooserTitle};
  if (exe.empty()) {
    exe = findOnPath("kdialog");
    args = {"--getexistingdirectory"};
  }
  if (exe.empty()) return "";
  // A cancelled chooser exits non-zero; the other one is not tried then.
  Captured run = runCapture(exe, args);
  if (!run.ok) return "";
  return std::string(TrimSpace(run.out));
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return std::string(buf);
}

std::string programPath() {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return "";
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() >= 65536) return "";
    buf.resize(buf.size() * 2);
  }
}

std::string userConfigDir() {
  // A relative XDG_CONFIG_HOME is invalid and is ignored, as the XDG base
  // directory rules ask.
  std::string xdg = getEnv("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  std::string home = getEnv("HOME");
  if (home.empty()) return "";
  return home + "/.config";
}

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::vector<std::string> commandLine(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + (argc > 0 ? argc : 0));
}

Result<std::FILE*> openPrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  // An older file keeps its mode through O_TRUNC; owner-only from now on.
  ::fchmod(fd, 0600);
  std::FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) {
    int err = errno;
    ::close(fd);
    return Fail(ErrnoError("open " + path, err));
  }
  return f;
}

}  // namespace qv::platform
