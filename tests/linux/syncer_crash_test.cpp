// The real program, killed in the middle of a long pass: what state.json holds
// afterwards must be a subset of what the service received, and the periodic
// save must have kept the first uploads, so that a restart sends only the rest.
// Asked to stop instead (SIGTERM, SIGINT, SIGHUP), it must save first: then
// state.json knows every path the service received, so files deleted while
// the program was stopped are removed from the service after the restart.
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "json.h"
#include "peers/dev_service.h"
#include "private_loopback.h"
#include "test_util.h"

namespace qv {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using testutil::Eventually;
using testutil::ReadFile;
using testutil::TempDir;

// The program with a home of its own, killed when the object goes.
class Program : public testutil::BackgroundProgram {
 public:
  explicit Program(const std::string& home) : BackgroundProgram(QV_PROGRAM, home) {}
};

std::vector<std::string> uploadedPaths(const dev::DevService& svc) {
  std::vector<std::string> out;
  for (const auto& r : svc.RequestsTo("/api/sync/file")) {
    if (r.method == "PUT") out.push_back(r.query.at("path"));
  }
  return out;
}

std::vector<std::string> deletedPaths(const dev::DevService& svc) {
  std::vector<std::string> out;
  for (const auto& r : svc.RequestsTo("/api/sync/file")) {
    if (r.method == "DELETE") out.push_back(r.query.at("path"));
  }
  return out;
}

// n files in home/Customers, one per customer, and a data directory paired
// with svc that names that folder. Returns the relative paths in order.
std::vector<std::string> pairedHome(const TempDir& home, dev::DevService& svc, int n) {
  const std::string folder = home.path() + "/Customers";
  std::vector<std::string> paths;
  for (int i = 0; i < n; ++i) {
    char rel[64];
    std::snprintf(rel, sizeof rel, "C%03d/2026/Invoices/scan.pdf", i);
    paths.push_back(rel);
    stdfs::create_directories((stdfs::path(folder) / rel).parent_path());
    std::ofstream(stdfs::path(folder) / rel) << "invoice " << i;
  }
  const std::string token = svc.AddDevice("Office PC");
  stdfs::create_directories(home.path() + "/data");
  json::Writer w(json::Layout::kIndented);
  w.BeginObject()
      .Key("server").String(svc.url())
      .Key("token").String(token)
      .Key("folder").String(folder)
      .EndObject();
  std::ofstream(home.path() + "/data/config.json") << w.str();
  return paths;
}

// Every upload answered after delay, so that a pass is long and one upload is
// under way at almost any moment.
void slowUploads(dev::DevService& svc, std::chrono::milliseconds delay) {
  dev::Scripted slow;
  slow.method = "PUT";
  slow.path = "/api/sync/file";
  slow.status = 204;
  slow.delay = delay;
  slow.times = -1;
  svc.Script(slow);
}

// Each request to stop, in the middle of a pass with fewer uploads than the
// periodic save needs: the program must exit 0 with every path the service
// received in state.json (the one whose answer had not come marked for
// another look), and after a restart remove from the service the files
// deleted meanwhile. Before the mend the signal ended the program at once, and
// state.json held none of the uploads.
TEST(Crash, StopRequestMidPassSavesEveryUploadFirst) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir home;
    std::string err;
    auto svc = dev::DevService::Start({}, &err);
    ASSERT_NE(svc, nullptr) << err;
    const std::vector<std::string> paths = pairedHome(home, *svc, 16);
    slowUploads(*svc, 100ms);

    std::vector<std::string> sent;
    {
      Program prog(home.path());
      ASSERT_TRUE(prog.started());
      ASSERT_TRUE(Eventually([&] { return uploadedPaths(*svc).size() >= 7; }, 60s));
      EXPECT_EQ(prog.StopWith(sig), 0);
      sent = uploadedPaths(*svc);
    }
    ASSERT_LT(sent.size(), paths.size()) << "the pass ended before the stop";

    FileTable saved;
    ASSERT_TRUE(DecodeFiles(ReadFile(home.path() + "/data/state.json"), saved))
        << "no state.json after the stop";
    for (const auto& path : sent) EXPECT_EQ(saved.count(path), 1u) << path << " sent, not saved";
    // The stop may come between the start of an upload and its first byte.
    const std::set<std::string, std::less<>> sentSet(sent.begin(), sent.end());
    int unsent = 0;
    for (const auto& [path, state] : saved) {
      if (sentSet.count(path) == 1) continue;
      unsent++;
      EXPECT_EQ(state, (FileState{-1, 0})) << path << " recorded as sent but never uploaded";
    }
    EXPECT_LE(unsent, 1);

    // Five of the sent files are deleted while the program is stopped.
    std::vector<std::string> gone(sent.begin(), sent.begin() + 5);
    for (const auto& path : gone) stdfs::remove(stdfs::path(home.path()) / "Customers" / path);
    svc->ClearScripts();
    svc->ClearRequests();
    Program again(home.path());
    ASSERT_TRUE(again.started());
    ASSERT_TRUE(Eventually([&] { return !svc->RequestsTo("/api/sync/commit").empty(); }, 60s));
    EXPECT_EQ(deletedPaths(*svc), gone);
  }
}

// A pause made while config.json could not be written, then a request to
// stop once it can, before the next pass repeats the save: the pause must be
// saved on the way out, or the next start forgets it.
TEST(Crash, StopRequestSavesASettingWhoseSaveHadFailed) {
  TempDir home;
  std::string err;
  auto svc = dev::DevService::Start({}, &err);
  ASSERT_NE(svc, nullptr) << err;
  (void)pairedHome(home, *svc, 1);
  // A folder where the save writes its temporary file: no save of
  // config.json can succeed, also for root, whom modes do not stop.
  const std::string blocker = home.path() + "/data/config.json.tmp";
  stdfs::create_directories(blocker + "/held");

  Program prog(home.path());
  ASSERT_TRUE(prog.started());
  httplib::Client c("127.0.0.1", 47321);
  c.set_connection_timeout(2s);
  c.set_read_timeout(5s);
  std::string page;
  ASSERT_TRUE(Eventually([&] {
    auto res = c.Get("/");
    page = res && res->status == 200 ? res->body : "";
    return !page.empty();
  }, 30s));
  const std::string field = R"(name="k" value=")";
  const size_t at = page.find(field);
  ASSERT_NE(at, std::string::npos);
  const std::string key = page.substr(at + field.size(), 32);
  auto res = c.Post("/pause", "k=" + key, "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 303);
  auto shown = c.Get("/");
  ASSERT_TRUE(shown);
  ASSERT_NE(shown->body.find("Settings could not be saved"), std::string::npos) << "the save did not fail";

  stdfs::remove_all(blocker);
  EXPECT_EQ(prog.StopWith(SIGTERM), 0);
  Config saved;
  ASSERT_TRUE(DecodeConfig(ReadFile(home.path() + "/data/config.json"), saved));
  EXPECT_TRUE(saved.Paused) << "the pause was lost at the stop";
}

TEST(Crash, KilledAfterThirtiethUploadKeepsTheFirstTwentyFive) {
  TempDir home;
  const std::string folder = home.path() + "/Customers";
  constexpr int kFiles = 40;
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) {
    char rel[64];
    std::snprintf(rel, sizeof rel, "C%03d/2026/Invoices/scan.pdf", i);
    paths.push_back(rel);
    stdfs::create_directories((stdfs::path(folder) / rel).parent_path());
    std::ofstream(stdfs::path(folder) / rel) << "invoice " << i;
  }

  std::string err;
  auto svc = dev::DevService::Start({}, &err);
  ASSERT_NE(svc, nullptr) << err;
  const std::string token = svc->AddDevice("Office PC");
  stdfs::create_directories(home.path() + "/data");
  {
    json::Writer w(json::Layout::kIndented);
    w.BeginObject()
        .Key("server").String(svc->url())
        .Key("token").String(token)
        .Key("folder").String(folder)
        .EndObject();
    std::ofstream(home.path() + "/data/config.json") << w.str();
  }
  // Slow uploads give the kill a wide window after the 30th answer.
  dev::Scripted slow;
  slow.method = "PUT";
  slow.path = "/api/sync/file";
  slow.status = 204;
  slow.delay = 150ms;
  slow.times = -1;
  svc->Script(slow);

  {
    Program prog(home.path());
    ASSERT_TRUE(prog.started());
    // The 31st upload has arrived: the 30th has been answered.
    ASSERT_TRUE(Eventually([&] { return uploadedPaths(*svc).size() >= 31; }, 60s))
        << uploadedPaths(*svc).size() << " uploads";
    ASSERT_TRUE(prog.Kill()) << "the program ended by itself";
  }
  const std::vector<std::string> sent = uploadedPaths(*svc);
  ASSERT_EQ(sent, std::vector<std::string>(paths.begin(), paths.begin() + sent.size()));
  ASSERT_TRUE(svc->RequestsTo("/api/sync/commit").empty());

  FileTable saved;
  ASSERT_TRUE(DecodeFiles(ReadFile(home.path() + "/data/state.json"), saved));
  for (int i = 0; i < 25; ++i) EXPECT_EQ(saved.count(paths[i]), 1u) << paths[i];
  const std::set<std::string, std::less<>> sentSet(sent.begin(), sent.end());
  for (const auto& [path, state] : saved) {
    EXPECT_EQ(sentSet.count(path), 1u) << path << " recorded but never uploaded";
  }

  // A restart sends exactly what was not recorded, or recorded for another
  // look (files written less than 2 s before their upload), then records all.
  svc->ClearScripts();
  svc->ClearRequests();
  Program again(home.path());
  ASSERT_TRUE(again.started());
  ASSERT_TRUE(Eventually([&] { return !svc->RequestsTo("/api/sync/commit").empty(); }, 60s));
  std::vector<std::string> rest;
  for (const auto& p : paths) {
    auto it = saved.find(p);
    if (it == saved.end() || it->second == FileState{-1, 0}) rest.push_back(p);
  }
  EXPECT_EQ(uploadedPaths(*svc), rest);
  FileTable after;
  ASSERT_TRUE(Eventually(
      [&] {
        after.clear();
        return DecodeFiles(ReadFile(home.path() + "/data/state.json"), after) &&
               after.size() == static_cast<size_t>(kFiles);
      },
      10s));
}

}  // namespace
}  // namespace qv
