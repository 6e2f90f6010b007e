// The program itself, started from outside against the stand-in service run
// in this process, with the loop's period set for the test
// (QUORVEX_TEST_LOOP_SECONDS): with an hour, files reach the service through
// the folder watch's wake-ups alone, at the program's own settle and spacing
// times; and in a user namespace of its own whose limit of inotify watches
// is lowered below the folders of the tree (or of instances to none), no
// watch can be had: the program says why in one log line and the tick
// carries every file. Where allowed,
// the test program runs in a network namespace of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "json.h"
#include "peers/dev_service.h"
#include "private_loopback.h"
#include "test_util.h"
#include "watch_test_util.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using testutil::Eventually;
using testutil::Program;
using testutil::ReadFile;
using testutil::TempDir;

using watch_test::Put;

class WatchProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    svc = dev::DevService::Start({}, &err);
    ASSERT_TRUE(svc) << err;
    pair(data, folder);
  }

  // A configuration in dir paired with the stand-in, naming root.
  void pair(const std::string& dir, const std::string& root) {
    stdfs::create_directories(dir);
    json::Writer w(json::Layout::kIndented);
    w.BeginObject()
        .Key("server").String(svc->url())
        .Key("token").String(svc->AddDevice("Office PC"))
        .Key("folder").String(root)
        .EndObject();
    std::ofstream(dir + "/config.json") << w.str();
  }

  std::map<std::string, std::string> env(const std::string& periodSeconds, const std::string& dir = "") const {
    return {
        {"QUORVEX_SYNC_HOME", dir.empty() ? data : dir},
        {"QUORVEX_SERVER", svc->url()},
        {"QUORVEX_TEST_LOOP_SECONDS", periodSeconds},
        {"HOME", tmp.path()},
        {"XDG_CONFIG_HOME", tmp / "xdg"},
    };
  }
  bool uploaded(const std::string& rel, const std::string& bytes, std::chrono::seconds limit = 60s) {
    return watch_test::Uploaded(*svc, rel, bytes, limit);
  }
  // The messages of dir's sync.log that begin with prefix, without their time.
  std::vector<std::string> logged(const std::string& prefix, const std::string& dir = "") const {
    return live_test::WithPrefix(live_test::LogMessages((dir.empty() ? data : dir) + "/sync.log"), prefix);
  }

  TempDir tmp{"qv-watch-program"};
  std::string data = tmp / "data";
  std::string folder = tmp / "Customers";
  std::unique_ptr<dev::DevService> svc;
};

// Catches a program that does not watch its folder (files waiting for the
// hour's tick), or whose watch misses a customer folder made after it began.
TEST_F(WatchProgram, FilesArriveWithoutTheTick) {
  Put(folder, "C1001_Tarin_Velo/2024/Invoices/Invoice 7.pdf", "%PDF-1.4 seven");
  Program p(QV_PROGRAM, {"--background"}, env("3600"), tmp.path());
  ASSERT_TRUE(uploaded("C1001_Tarin_Velo/2024/Invoices/Invoice 7.pdf", "%PDF-1.4 seven")) << p.Stderr();

  // Each within 40 s: a pass comes 10 s after the one before at the latest,
  // while were the period still 60 s the ticks alone would bring them later.
  Put(folder, "C1001_Tarin_Velo/2024/Invoices/Invoice 8.pdf", "%PDF-1.4 eight");
  ASSERT_TRUE(uploaded("C1001_Tarin_Velo/2024/Invoices/Invoice 8.pdf", "%PDF-1.4 eight", 40s)) << p.Stderr();
  Put(folder, "C1002_Marlo_Fenn/2025/Contracts/Lease.pdf", "%PDF-1.4 lease");
  ASSERT_TRUE(uploaded("C1002_Marlo_Fenn/2025/Contracts/Lease.pdf", "%PDF-1.4 lease", 40s)) << p.Stderr();
  EXPECT_TRUE(p.Running());
  EXPECT_EQ(logged("watch:"), std::vector<std::string>{});
}

// Catches a program that fails, shows an error, logs at every pass or loses
// files when a system limit leaves it without a watch: it runs in a user
// namespace of its own whose limit is lowered, to 3 watches (below the 7
// folders of the tree) or to no inotify instance at all. The loop's period is
// 3 s here, standing for the minute.
TEST_F(WatchProgram, WatchLimitsFallBackToTheTick) {
  {
    Program probe("/usr/bin/unshare", {"-U", "-r", "sh", "-c", "echo 3 > /proc/sys/user/max_inotify_watches"}, {},
                  tmp.path());
    if (probe.Wait(30s) != 0) GTEST_SKIP() << "no user namespace with its own inotify limit here: " << probe.Stderr();
  }
  struct Case {
    std::string name;
    std::string limit;  // the file under /proc/sys/user and its value
    std::string cause;  // what the log line names
  };
  const std::vector<Case> cases = {
      {"watches", "max_inotify_watches 3", "fs.inotify.max_user_watches"},
      {"instances", "max_inotify_instances 0", "fs.inotify.max_user_instances"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp / ("data-" + c.name);
    const std::string root = tmp / ("Customers-" + c.name);
    pair(dir, root);
    for (int i = 1; i <= 3; ++i) Put(root, "C100" + std::to_string(i) + "/2024/a.pdf", c.name + " " + std::to_string(i));
    const std::string file = c.limit.substr(0, c.limit.find(' '));
    const std::string value = c.limit.substr(c.limit.find(' ') + 1);
    Program p("/usr/bin/unshare",
              {"-U", "-r", "sh", "-c",
               "echo " + value + " > /proc/sys/user/" + file + " && exec \"$0\" --background", QV_PROGRAM},
              env("3", dir), tmp.path());
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(uploaded("C100" + std::to_string(i) + "/2024/a.pdf", c.name + " " + std::to_string(i)))
          << p.Stderr();
    }
    Put(root, "C1004/2025/b.pdf", c.name + " later");
    Put(root, "C1001/2024/a.pdf", c.name + " again");
    ASSERT_TRUE(uploaded("C1004/2025/b.pdf", c.name + " later")) << p.Stderr();
    ASSERT_TRUE(uploaded("C1001/2024/a.pdf", c.name + " again")) << p.Stderr();
    // Several ticks later still the one line.
    const size_t seen = svc->RequestsTo("/api/sync/status").size();
    ASSERT_TRUE(Eventually([&] { return svc->RequestsTo("/api/sync/status").size() >= seen + 2; }, 30s));
    const std::vector<std::string> lines = logged("watch:", dir);
    ASSERT_EQ(lines.size(), 1u) << ReadFile(dir + "/sync.log");
    EXPECT_NE(lines[0].find(c.cause), std::string::npos) << lines[0];
    EXPECT_NE(svc->Commits().back().find(R"("error":null)"), std::string::npos) << svc->Commits().back();
    EXPECT_TRUE(p.Running());
  }
}

}  // namespace
}  // namespace qv
