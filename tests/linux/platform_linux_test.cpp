// The Linux desktop layer against fake desktop tools put first on PATH.

#include "platform.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "startup_test_util.h"
#include "xdg.h"

namespace qv::platform {
namespace {

using startup_test::EnvVar;
using startup_test::Exists;
using startup_test::ExecArgs;
using startup_test::Lines;
using startup_test::ParseDesktopEntry;
using testutil::Eventually;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;
using startup_test::WriteScript;

// True when this process has no child left, running or zombie.
bool NoChildLeft() {
  // waitpid tells three states apart: 0 while a child still runs, a pid for a zombie, and -1 with
  // ECHILD when no child exists. A zombie found here is reaped by the look itself, so a second
  // call could return true where the first returned false; the tests ask once at each point and do
  // not poll.
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// Catches an Exec line that a launcher would split, expand or refuse, so that
// the log-on start runs another program than this one.
TEST(DesktopExecQuote, LauncherReadsBackTheProgramPath) {
  // Each path holds something that one of two layers treats as special: the desktop file's string
  // escapes (tab, newline, backslash) or the Exec key's quoting and field codes. In
  // "/opt/100%/quorvex-sync%U" a bare %U would be replaced by the launcher, and a backslash at the
  // very end could swallow the closing quote.
  const std::vector<std::string> paths = {
      "/usr/bin/quorvex-sync",
      "/home/ana maria/Quorvex Sync/quorvex-sync",
      "/opt/tab\there/quorvex-sync",
      "/opt/say \"hi\"/quorvex-sync",
      "/opt/`id`/quorvex-sync",
      "/opt/$HOME/quorvex-sync",
      "/opt/back\\slash/quorvex-sync",
      "/opt/100%/quorvex-sync%U",
      "/opt/it's/quorvex-sync",
      "/opt/a;b|c&d<e>f~g*h?i#j(k)l/quorvex-sync",
      "/home/jürgen/Kundenordner/quorvex-sync",
      "/opt/line\nbreak/quorvex-sync",
      "/opt/ends-in-backslash\\",
      "/opt/all \\\"$`% at once/quorvex-sync",
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    std::optional<startup_test::DesktopEntry> entry = ParseDesktopEntry(autostartEntry(path));
    ASSERT_TRUE(entry.has_value()) << autostartEntry(path);
    EXPECT_EQ(entry->keys["Type"], "Application");
    EXPECT_EQ(entry->keys["Name"], "Quorvex Sync");
    // Comparing after parsing shows that the file-level escaping is a layer of its own on top of
    // desktopExecQuote: ParseDesktopEntry has to undo the first before ExecArgs can undo the
    // second.
    EXPECT_EQ(entry->keys["Exec"], desktopExecQuote(path) + " --background");
    std::optional<std::vector<std::string>> args = ExecArgs(entry->keys["Exec"]);
    ASSERT_TRUE(args.has_value()) << entry->keys["Exec"];
    EXPECT_EQ(*args, (std::vector<std::string>{path, "--background"}));
  }
}

// Shared under three aliases, because TEST_F takes the suite's name from the fixture name it is
// given. tmp must stay declared before bin, whose initialiser uses it. PATH is left alone here; a
// test that needs the fake tools points it at bin itself.
class PlatformEnv : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string bin = tmp / "bin";
  void SetUp() override { std::filesystem::create_directory(bin); }
};

using Autostart = PlatformEnv;

TEST_F(Autostart, WritesEntryForThisProgramAndReplacesAnOlderOne) {
  EnvVar xdg("XDG_CONFIG_HOME", tmp / "cfg");  // does not exist yet
  std::string dir = tmp / "cfg/autostart";
  std::string file = dir + "/quorvex-sync.desktop";

  // Has to create both missing levels, cfg and autostart. What it writes is the reference for the
  // second call, which must replace the stale entry with exactly the same text.
  setAutostart();
  std::string first = ReadFile(file);
  ASSERT_FALSE(first.empty());
  WriteFile(file, "[Desktop Entry]\nType=Application\nName=Quorvex Sync\nExec=/old/place --background\n");
  setAutostart();

  std::string text = ReadFile(file);
  EXPECT_EQ(text, first);
  std::optional<startup_test::DesktopEntry> entry = ParseDesktopEntry(text);
  ASSERT_TRUE(entry.has_value()) << text;
  std::optional<std::vector<std::string>> args = ExecArgs(entry->keys["Exec"]);
  ASSERT_TRUE(args.has_value()) << text;
  ASSERT_EQ(args->size(), 2u);
  // Both sides are resolved first, so a symlink on the way to the build directory makes no
  // difference.
  EXPECT_EQ(std::filesystem::canonical((*args)[0]), std::filesystem::canonical(QV_TEST_PROGRAM));
  EXPECT_EQ((*args)[1], "--background");
  // The temporary file of the atomic replace is gone.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"quorvex-sync.desktop"});
  EXPECT_EQ(testutil::Mode(dir), 0700);
}

TEST_F(Autostart, FallsBackToHomeConfigAndSkipsWithoutEither) {
  {
    EnvVar xdg("XDG_CONFIG_HOME", std::nullopt);
    EnvVar home("HOME", tmp / "home");
    setAutostart();
    EXPECT_TRUE(Exists(tmp / "home/.config/autostart/quorvex-sync.desktop"));
  }
  {
    EnvVar xdg("XDG_CONFIG_HOME", std::nullopt);
    EnvVar home("HOME", std::nullopt);
    // Run from tmp, so that a write relative to the working directory shows.
    std::filesystem::path cwd = std::filesystem::current_path();
    // The old directory is put back before any check, so a failed expectation cannot leave later
    // tests running inside a temporary directory.
    std::filesystem::current_path(tmp.path());
    setAutostart();
    std::filesystem::current_path(cwd);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    // "home" is left over from the block above. A configuration path built from an empty base
    // would add a further name here.
    EXPECT_EQ(names, (std::vector<std::string>{"bin", "home"}));
  }
}

// Catches a configuration directory taken from an empty or relative
// XDG_CONFIG_HOME, or made up without HOME.
TEST(UserConfigDir, XdgThenHome) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;
  };
  // An empty or relative XDG_CONFIG_HOME counts as unset: "relative/cfg" with HOME "/home/u" gives
  // "/home/u/.config". An empty HOME counts as unset too, so the last case gives "" and not
  // "/.config".
  const std::vector<Case> cases = {
      {"/x/cfg", "/home/u", "/x/cfg"},
      {"/x/cfg", std::nullopt, "/x/cfg"},
      {"", "/home/u", "/home/u/.config"},
      {std::nullopt, "/home/u", "/home/u/.config"},
      {"relative/cfg", "/home/u", "/home/u/.config"},
      {std::nullopt, std::nullopt, ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "XDG_CONFIG_HOME=" << c.xdg.value_or("<unset>")
                                      << " HOME=" << c.home.value_or("<unset>"));
    EnvVar xdg("XDG_CONFIG_HOME", c.xdg);
    EnvVar home("HOME", c.home);
    EXPECT_EQ(userConfigDir(), c.want);
  }
}

TEST(Facts, ProgramPathAndHostName) {
  EXPECT_EQ(std::filesystem::canonical(programPath()), std::filesystem::canonical(QV_TEST_PROGRAM));
  std::string kernel = ReadFile("/proc/sys/kernel/hostname");
  while (!kernel.empty() && kernel.back() == '\n') kernel.pop_back();
  EXPECT_EQ(hostName(), kernel);
  EnvVar v("QV_PLATFORM_TEST_VALUE", "a b=c");
  // The value contains a space and a second '=', so it must come back whole and not cut at either.
  // An unset name reads as "", the same as an empty value.
  EXPECT_EQ(getEnv("QV_PLATFORM_TEST_VALUE"), "a b=c");
  EXPECT_EQ(getEnv("QV_PLATFORM_TEST_UNSET_VALUE"), "");
}

using OpenBrowser = PlatformEnv;

TEST_F(OpenBrowser, StartsXdgOpenDetachedWithTheUrlAsOneArgument) {
  // The fake records what it got and then waits for the test, so the call
  // can only have returned without waiting for it.
  std::string fifo = tmp / "release";
  // The shell's "read go < fifo" blocks until a writer opens the fifo, which holds the fake at
  // that point for as long as the test wants.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string rec = tmp / "rec";
  // PATH holds only bin, so readlink and mv need full paths; the rest is shell built-ins. The
  // rename to .done comes last, so once that name exists all three records are complete.
  WriteScript(bin, "xdg-open",
              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + rec + ".args\n"
              // The shell's own descriptors, read before any redirection.
              "std=$(for f in 0 1 2; do /usr/bin/readlink /proc/$$/fd/$f; done)\n"
              "fds=$(for f in /proc/$$/fd/*; do /usr/bin/readlink \"$f\"; done)\n"
              "printf '%s\\n' \"$std\" > " + rec + ".std\n"
              "printf '%s\\n' \"$fds\" > " + rec + ".fds\n"
              "read go < " + fifo + "\n"
              "/bin/mv " + rec + ".args " + rec + ".done\n");
  EnvVar path("PATH", bin);

  // A descriptor that a careless spawn would hand on to the browser.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one. The socket is made without SOCK_CLOEXEC, so it would
  // survive an exec and show up as "socket:[...]" in the fake's descriptor list.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock, 1), 0);

  // Passed through a shell, this URL would be split at the space, '&' and ';', and its touch would
  // create the file "pwned".
  const std::string url = "http://127.0.0.1:47321/?q=a b&c=$(touch " + tmp.path() + "/pwned)`id`;d";
  openBrowser(url);
  // The fake cannot have finished yet, as nothing has released it, so it must already belong to
  // another parent process.
  EXPECT_TRUE(NoChildLeft());

  int w = -1;
  // With O_NONBLOCK, opening a fifo for writing fails until a reader has it open. Success
  // therefore means that the fake has reached its read; a blocking open would hang the test if it
  // never started.
  ASSERT_TRUE(Eventually([&] { return (w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }))
      << "the fake browser never started";
  ASSERT_EQ(::write(w, "go\n", 3), 3);
  ::close(w);
  ASSERT_TRUE(Eventually([&] { return Exists(rec + ".done"); }));
  ::close(sock);

  EXPECT_EQ(Lines(ReadFile(rec + ".done")), std::vector<std::string>{url});
  EXPECT_EQ(Lines(ReadFile(rec + ".std")),
            (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
  EXPECT_EQ(ReadFile(rec + ".fds").find("socket:"), std::string::npos) << ReadFile(rec + ".fds");
  EXPECT_FALSE(Exists(tmp / "pwned"));
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(OpenBrowser, MissingXdgOpenIsSilent) {
  // bin is empty, so the lookup fails; whatever was forked for the attempt must still be reaped.
  EnvVar path("PATH", bin);
  openBrowser("http://127.0.0.1:47321/");
  EXPECT_TRUE(NoChildLeft());
}

using PickFolder = PlatformEnv;

// Catches a chooser result that is not the chosen path as typed (white space,
// UTF-8), a cancel or failure taken as a choice, the second chooser shown
// after the first was cancelled, and a child left behind.
TEST_F(PickFolder, ZenityElseKdialog) {
  const std::string rec = tmp / "rec";
  // Each fake records its arguments and where its stdin comes from.
  auto fake = [&](const std::string& name, const std::string& body) {
    // The body goes last because its output and exit status are what pickFolder sees.
    WriteScript(bin, name,
                "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + rec + "." + name + "\n"
                "/usr/bin/readlink /proc/$$/fd/0 > " + rec + "." + name + ".stdin\n" + body);
  };
  // nullopt means that the tool is not installed. kdialogRuns is checked by whether the fake left
  // its record.
  struct Case {
    const char* name;
    std::optional<std::string> zenity, kdialog;
    std::string want;
    bool kdialogRuns;
  };
  // In the first case the outer blanks and both newlines go while the inner space stays.
  // "cancelled" installs a kdialog that would answer "/wrong", so falling through to it shows.
  // "chooser reads stdin" would hang on an inherited terminal, but /dev/null ends its cat at once.
  const std::vector<Case> cases = {
      {"chosen, trimmed", "printf '  /home/ana/Kunden ü \\n\\n'\n", std::nullopt, "/home/ana/Kunden ü",
       false},
      {"cancelled", "exit 1\n", "printf '/wrong\\n'\n", "", false},
      {"output but failed", "printf '/x\\n'; exit 5\n", std::nullopt, "", false},
      {"chooser reads stdin", "/bin/cat > /dev/null; printf '/a b\\n'\n", std::nullopt, "/a b",
       false},
      {"no zenity", std::nullopt, "printf '/srv/files\\n'\n", "/srv/files", true},
      {"kdialog cancelled", std::nullopt, "exit 1\n", "", true},
      {"nothing", std::nullopt, std::nullopt, "", false},
  };
  EnvVar path("PATH", bin);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Records of the previous case must go, or an old .kdialog file would pass for a run in this
    // one. Only plain files lie beside bin, so a simple remove is enough.
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
      if (e.path() != bin) std::filesystem::remove(e.path());
    }
    std::filesystem::remove(bin + "/zenity");
    std::filesystem::remove(bin + "/kdialog");
    if (c.zenity) fake("zenity", *c.zenity);
    if (c.kdialog) fake("kdialog", *c.kdialog);

    EXPECT_EQ(pickFolder(), c.want);
    EXPECT_TRUE(NoChildLeft());
    if (c.zenity) {
      EXPECT_EQ(Lines(ReadFile(rec + ".zenity")),
                (std::vector<std::string>{"--file-selection", "--directory", "--title",
                                          "Folder with your customers' files"}));
      EXPECT_EQ(ReadFile(rec + ".zenity.stdin"), "/dev/null\n");
    }
    EXPECT_EQ(Exists(rec + ".kdialog"), c.kdialogRuns);
    if (c.kdialogRuns) {
      EXPECT_EQ(Lines(ReadFile(rec + ".kdialog")), std::vector<std::string>{"--getexistingdirectory"});
    }
  }
}

TEST(OpenPrivateFile, CreatesOwnerOnlyAndEmptiesAnOlderFile) {
  TempDir tmp;
  // With umask 0 nothing is masked off, so 0600 can only come from the call itself.
  mode_t old = ::umask(0);
  std::string fresh = tmp / "fresh.log";
  Result<std::FILE*> f = openPrivateFile(fresh);
  ::umask(old);
  ASSERT_TRUE(f.has_value()) << f.error().text();
  std::fclose(*f);
  EXPECT_EQ(testutil::Mode(fresh), 0600);

  std::string older = tmp / "older.log";
  WriteFile(older, "old entries\n");
  ::chmod(older.c_str(), 0644);
  // The mode given to open applies only when a file is created, so an existing 0644 file has to be
  // tightened separately.
  f = openPrivateFile(older);
  ASSERT_TRUE(f.has_value()) << f.error().text();
  std::fputs("new\n", *f);
  std::fclose(*f);
  // Without truncation the four new bytes would overwrite only "old " and leave "new\nentries\n";
  // appending would keep the old line in front.
  EXPECT_EQ(ReadFile(older), "new\n");
  EXPECT_EQ(testutil::Mode(older), 0600);

  // A missing parent directory is not created; the error names the operation, the path and the
  // system's reason.
  f = openPrivateFile(tmp / "missing/dir.log");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().text(), "open " + (tmp / "missing/dir.log") + ": No such file or directory");
}

}  // namespace
}  // namespace qv::platform
