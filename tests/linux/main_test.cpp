// The program started from outside, as a user's desktop starts it: its
// command line, the one-instance rule on 127.0.0.1:47321, the data directory
// and log, the autostart entry and the page opener (a fake xdg-open first on
// PATH records every URL it is given).
//
// Where the test may make a network namespace of its own (as root), each test
// program runs in one with just a loopback interface, so that nothing else on
// the machine holds or takes the fixed port; otherwise the port is shared and
// the tests are serialised by ctest's lock on it.

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "private_loopback.h"

#include "startup_test_util.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using qv::startup_test::ExecArgs;
using qv::startup_test::Exists;
using qv::startup_test::Lines;
using qv::startup_test::ParseDesktopEntry;
using qv::startup_test::PortFree;
using qv::startup_test::WriteScript;
using qv::testutil::Eventually;
using qv::testutil::HasShape;
using qv::testutil::kLogStamp;
using qv::testutil::Mode;
using qv::testutil::Program;
using qv::testutil::ReadFile;
using qv::testutil::TempDir;
using qv::testutil::WriteFile;

constexpr const char* kUrl = "http://127.0.0.1:47321/";
constexpr const char* kHelp = "start without opening the window (used at Windows start)";

httplib::Result GetPage(const std::string& path = "/") {
  httplib::Client cli("127.0.0.1", 47321);
  cli.set_connection_timeout(1s);
  cli.set_read_timeout(5s);
  return cli.Get(path.c_str());
}

class Startup : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string bin = tmp / "bin";
  std::string data = tmp / "data";
  std::string config = tmp / "config";
  std::string opened = tmp / "opened";
  std::map<std::string, std::string> env;

  void SetUp() override {
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(tmp / "home");
    WriteScript(bin, "xdg-open", "printf '%s\\n' \"$*\" >> " + opened + "\n");
    env = {
        {"QUORVEX_SYNC_HOME", data},
        {"XDG_CONFIG_HOME", config},
        {"HOME", tmp / "home"},
        {"PATH", bin + ":/usr/bin:/bin"},
        // Nothing beyond this machine is ever asked, whatever a store holds.
        {"QUORVEX_SERVER", "https://127.0.0.1:9"},
    };
    ASSERT_TRUE(Eventually(PortFree, 30s)) << "another program holds 127.0.0.1:47321";
  }

  std::unique_ptr<Program> Start(const std::vector<std::string>& args,
                                 std::optional<mode_t> umask = std::nullopt) {
    return std::make_unique<Program>(QV_PROGRAM, args, env, tmp.path(), umask);
  }

  // Waits until p serves the page; false when it ended or never answered.
  static bool Serving(Program& p) {
    return Eventually([&] {
      if (!p.Running()) return true;
      httplib::Result r = GetPage();
      return r && r->status == 200;
    }) && p.Running();
  }

  std::vector<std::string> Opened() { return Lines(ReadFile(opened)); }
  // Waits until the fake browser has recorded n complete lines.
  bool OpenedTimes(size_t n) {
    return Eventually([&] {
      std::string text = ReadFile(opened);
      return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= n;
    });
  }
};

// Catches options misread, a wrong exit status or usage text, and work done
// (data directory, autostart, browser) before the command line is settled.
TEST_F(Startup, CommandLineThatEndsTheProcess) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> stderrHas;
  };
  const std::string usage = std::string("Usage of ") + QV_PROGRAM + ":\n  -background\n    \t" + kHelp + "\n";
  const std::vector<Case> cases = {
      {{"-h"}, 0, {usage}},
      {{"-help"}, 0, {usage}},
      {{"--help"}, 0, {usage}},
      {{"--background", "-h"}, 0, {usage}},
      {{"-x"}, 2, {"flag provided but not defined: -x\n" + usage}},
      {{"--x=1"}, 2, {"flag provided but not defined: -x\n", usage}},
      {{"--background", "-nope"}, 2, {"flag provided but not defined: -nope\n", usage}},
      {{"-background=maybe"}, 2, {"invalid boolean value \"maybe\" for -background: parse error\n", usage}},
      {{"---background"}, 2, {"bad flag syntax: ---background\n", usage}},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto p = Start(c.args);
    EXPECT_EQ(p->Wait(), c.status);
    for (const std::string& want : c.stderrHas) {
      EXPECT_NE(p->Stderr().find(want), std::string::npos) << p->Stderr();
    }
    EXPECT_FALSE(Exists(data));
    EXPECT_FALSE(Exists(config));
    EXPECT_FALSE(Exists(opened));
  }
}

// Catches --background (in its spellings) ignored or inverted, and options
// after the first argument taken into account.
TEST_F(Startup, BrowserOpensUnlessBackground) {
  struct Case {
    std::vector<std::string> args;
    bool opens;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{"--background"}, false},
      {{"-background"}, false},
      {{"--background=false"}, true},
      {{"-background=true", "stray", "-x"}, false},
      {{"stray", "--background"}, true},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    std::filesystem::remove(opened);
    auto started = std::chrono::steady_clock::now();
    auto p = Start(c.args);
    ASSERT_TRUE(Serving(*p)) << p->Stderr();
    if (c.opens) {
      EXPECT_TRUE(OpenedTimes(1));
    } else {
      // The opener would have run 300 ms after the start.
      std::this_thread::sleep_until(started + 1500ms);
    }
    p->Kill();
    EXPECT_EQ(Opened(), c.opens ? std::vector<std::string>{kUrl} : std::vector<std::string>{});
  }
}

TEST_F(Startup, FirstStartMakesOwnerOnlyFilesAndTheAutostartEntry) {
  // umask 0: the modes come from the program, not from the umask.
  std::string nested = tmp / "a/b/data";
  env["QUORVEX_SYNC_HOME"] = nested;
  auto p = Start({"--background"}, 0);
  ASSERT_TRUE(Serving(*p)) << p->Stderr();
  EXPECT_EQ(Mode(nested), 0700);
  EXPECT_EQ(Mode(nested + "/sync.log"), 0600);
  EXPECT_EQ(ReadFile(nested + "/sync.log"), "");

  std::string entry = ReadFile(config + "/autostart/quorvex-sync.desktop");
  auto parsed = ParseDesktopEntry(entry);
  ASSERT_TRUE(parsed.has_value()) << entry;
  EXPECT_EQ(parsed->keys["Type"], "Application");
  EXPECT_EQ(parsed->keys["Name"], "Quorvex Sync");
  auto args = ExecArgs(parsed->keys["Exec"]);
  ASSERT_TRUE(args.has_value()) << entry;
  ASSERT_EQ(args->size(), 2u);
  EXPECT_EQ(std::filesystem::canonical((*args)[0]), std::filesystem::canonical(QV_PROGRAM));
  EXPECT_EQ((*args)[1], "--background");
  p->Kill();

  // The next start empties the log of the last one and makes it owner-only
  // again.
  WriteFile(nested + "/sync.log", "2025/12/01 08:00:00 live: from the last run\n");
  ::chmod((nested + "/sync.log").c_str(), 0644);
  p = Start({"--background"});
  ASSERT_TRUE(Serving(*p)) << p->Stderr();
  EXPECT_EQ(ReadFile(nested + "/sync.log"), "");
  EXPECT_EQ(Mode(nested + "/sync.log"), 0600);
}

TEST_F(Startup, SecondInstanceOpensThePageAndTouchesNothing) {
  std::filesystem::create_directories(data);
  WriteFile(data + "/config.json",
            "{\n \"server\": \"https://127.0.0.1:9\",\n \"token\": \"\",\n \"business\": \"\",\n"
            " \"device\": \"\",\n \"folder\": \"\",\n \"extensions\": null,\n \"paused\": true,\n"
            " \"last_mode\": \"\"\n}");
  WriteFile(data + "/state.json", "{\n \"C1001/2025/Rechnungen/a.pdf\": {\n  \"s\": 10,\n  \"m\": 1700000000\n }\n}");
  auto first = Start({"--background"});
  ASSERT_TRUE(Serving(*first)) << first->Stderr();

  // Content of our own in each file, so that truncating or rewriting shows.
  std::ofstream(data + "/sync.log", std::ios::app) << "marker line\n";
  const std::string autostart = config + "/autostart/quorvex-sync.desktop";
  WriteFile(autostart, "[Desktop Entry]\nType=Application\nName=Quorvex Sync\nExec=/elsewhere --background\n");
  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(data)) files[e.path().filename()] = ReadFile(e.path());
    files["autostart"] = ReadFile(autostart);
    return files;
  };
  const auto before = snapshot();

  for (const std::vector<std::string>& args : {std::vector<std::string>{"--background"}, std::vector<std::string>{}}) {
    auto second = Start(args);
    EXPECT_EQ(second->Wait(), 0) << second->Stderr();
    EXPECT_EQ(second->Stderr(), "");
  }
  EXPECT_TRUE(OpenedTimes(2));
  EXPECT_EQ(Opened(), (std::vector<std::string>{kUrl, kUrl}));
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(first->Running());
  httplib::Result page = GetPage();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

TEST_F(Startup, DataDirectoryThatCannotBeMadeStillServesThePage) {
  WriteFile(tmp / "blocker", "a file where a directory would have to be");
  env["QUORVEX_SYNC_HOME"] = tmp / "blocker/data";
  auto p = Start({"--background"});
  ASSERT_TRUE(Serving(*p)) << p->Stderr();
  httplib::Result page = GetPage();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
  EXPECT_FALSE(page->body.empty());
  EXPECT_EQ(ReadFile(tmp / "blocker"), "a file where a directory would have to be");
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path())) {
    EXPECT_NE(e.path().filename(), "sync.log") << e.path();
  }
  EXPECT_TRUE(p->Running());
}

TEST_F(Startup, PairingTokenNeverReachesTheLog) {
  const std::string token = "qv-test-token-5f2c9d81e4";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(tmp / "folder/C1001/2025/Rechnungen");
  WriteFile(tmp / "folder/C1001/2025/Rechnungen/a.pdf", "%PDF-1.4 test");
  // Paired, a folder, office mode, and a service that refuses every
  // connection: the sync and live loops fail and log what they log.
  WriteFile(data + "/config.json",
            "{\n \"server\": \"https://127.0.0.1:9\",\n \"token\": \"" + token +
                "\",\n \"business\": \"Test office\",\n \"device\": \"desk\",\n \"folder\": \"" +
                (tmp / "folder") +
                "\",\n \"extensions\": null,\n \"paused\": false,\n \"last_mode\": \"office\"\n}");
  auto p = Start({});
  ASSERT_TRUE(Serving(*p)) << p->Stderr();
  httplib::Result page = GetPage();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body.find(token), std::string::npos);
  // Give the loops a moment to fail and log; the log may stay empty.
  Eventually([&] { return !ReadFile(data + "/sync.log").empty(); }, 3s);
  p->Kill();

  std::string log = ReadFile(data + "/sync.log");
  EXPECT_EQ(log.find(token), std::string::npos) << log;
  EXPECT_EQ(p->Stderr().find(token), std::string::npos);
  EXPECT_EQ(p->Stdout().find(token), std::string::npos);
  for (const std::string& line : Lines(log)) {
    EXPECT_TRUE(line.size() > kLogStamp.size() &&
                HasShape(std::string_view(line).substr(0, kLogStamp.size()), kLogStamp))
        << line;
  }
}

bool ClosedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;  // readable: an answer or the end of the stream
}

// Many clients that never finish their request headers: the page still answers
// at once (no connection waits for another), and each stalled connection is
// closed by the header-read limit.
TEST_F(Startup, StalledRequestsHoldUpNothingAndAreCut) {
  auto p = Start({"--background"});
  ASSERT_TRUE(Serving(*p)) << p->Stderr();
  std::vector<int> stalled;
  for (int i = 0; i < 24; i++) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(47321);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const char partial[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1:47321\r\n";
    ASSERT_EQ(::send(s, partial, sizeof partial - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof partial - 1));
    stalled.push_back(s);
  }
  httplib::Result page = GetPage();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  for (int s : stalled) EXPECT_FALSE(ClosedByPeer(s)) << "a stalled connection ended before the page was served";
  for (int s : stalled) {
    EXPECT_TRUE(Eventually([&] { return ClosedByPeer(s); }, 30s));
    ::close(s);
  }
}

}  // namespace
