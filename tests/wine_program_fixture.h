// The fixture of the Windows program's own cases under wine
// (wine_program_test, wine_tray_test): the stand-in service with its live
// line in the test process, a wine prefix for each case (a copy of one
// booted template, so that its wineserver starts in the case's network
// namespace), a folder of stand-ins for the tools the program starts, and
// the page as a browser reaches it. Include it in one file of a test program
// (with private_loopback.h).
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "json.h"
#include "live_test_util.h"
#include "startup_test_util.h"
#include "test_util.h"

namespace qv {
namespace wine_test {

using namespace std::chrono_literals;
using live_test::Put;
using startup_test::Lines;
using startup_test::PortFree;
using testutil::Eventually;
using testutil::Program;
using testutil::ReadFile;
using testutil::TempDir;

const std::string kWindowsBuild = QV_WINDOWS_BUILD;
const std::string kExe = kWindowsBuild + "/quorvex-sync.exe";
const std::string kWineRun = std::string(QV_SOURCE_DIR) + "/scripts/wine-run";
constexpr const char* kUrl = "http://127.0.0.1:47321/";
constexpr const char* kRunKey = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)";

// A Linux path as the Windows program names it: drive Z: is the Linux root.
inline std::string WinPath(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return "Z:" + path;
}

inline httplib::Result GetPage() {
  httplib::Client c("127.0.0.1", 47321);
  c.set_connection_timeout(2s);
  c.set_read_timeout(5s);
  return c.Get("/");
}

inline std::string PageBody() {
  httplib::Result r = GetPage();
  return r && r->status == 200 ? r->body : "";
}

// The page's form key, which every action must carry.
inline std::string FormKey(const std::string& page) {
  const std::string field = R"(name="k" value=")";
  const size_t at = page.find(field);
  return at == std::string::npos ? "" : page.substr(at + field.size(), 32);
}

// Submits one of the page's forms as a browser does; the answer's status, 0
// when there was none.
inline int Submit(const std::string& action, httplib::Params fields) {
  fields.emplace("k", FormKey(PageBody()));
  httplib::Client c("127.0.0.1", 47321);
  c.set_read_timeout(10s);
  httplib::Result r = c.Post(action, fields);
  return r ? r->status : 0;
}

// The stand-in service with its live line, a prefix, and a folder of
// stand-ins for the tools the program starts, for one case.
class WineProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kExe)) {
      GTEST_SKIP() << kExe << " is missing: build the windows preset first "
                   << "(cmake --preset windows && cmake --build --preset windows)";
    }
    for (const char* helper : {"argv_child.exe", "hold_open.exe"}) {
      ASSERT_TRUE(std::filesystem::exists(kWindowsBuild + "/" + helper)) << helper << " is missing beside " << kExe;
    }
    std::filesystem::create_directories(fakes);
    std::filesystem::copy_file(kWindowsBuild + "/argv_child.exe", fakes + "/rundll32.exe");

    Program boot(std::string(QV_SOURCE_DIR) + "/tests/windows/program-prefix.sh",
                 {kWindowsBuild + "/wine-program/template", prefix}, {}, tmp.path());
    ASSERT_EQ(boot.Wait(180s), 0) << boot.Stderr();

    std::string err;
    svc = dev::DevService::Start({}, &err);
    ASSERT_TRUE(svc) << err;
    line = dev::LiveLine::Install(*svc);
    ASSERT_TRUE(Eventually(PortFree, 30s)) << "another program holds 127.0.0.1:47321";
  }

  void TearDown() override {
    programs.clear();
    // Ends whatever still runs in the prefix (a tool the program started),
    // and its wineserver.
    if (std::filesystem::exists(prefix)) {
      Program stop("/usr/bin/env", {"wineserver", "-k"}, {{"WINEPREFIX", prefix}}, tmp.path());
      stop.Wait(30s);
      Program gone("/usr/bin/env", {"wineserver", "-w"}, {{"WINEPREFIX", prefix}}, tmp.path());
      gone.Wait(30s);
    }
    if (svc) svc->Stop();
  }

  // The environment every start gets: the prefix, the stand-in service, the
  // data directory (unless the case unsets it), the stand-in tools first on
  // the search path and where they record their calls.
  virtual std::map<std::string, std::string> Env() const {
    std::map<std::string, std::string> env = {
        {"QV_WINEPREFIX", prefix},
        {"QUORVEX_SERVER", svc->url()},
        {"WINEPATH", WinPath(fakes)},
        {"QV_FAKE_LOG", WinPath(opened)},
        {"QV_FAKE_LOG_APPEND", "1"},
    };
    if (useDataEnv) env["QUORVEX_SYNC_HOME"] = WinPath(data);
    env.insert(extraEnv.begin(), extraEnv.end());
    return env;
  }

  Program& Start(const std::vector<std::string>& args) {
    std::vector<std::string> all = {kExe};
    all.insert(all.end(), args.begin(), args.end());
    programs.push_back(std::make_unique<Program>(kWineRun, all, Env(), tmp.path()));
    return *programs.back();
  }

  // Waits until p serves the page; false when it ended or never answered.
  static bool Serving(Program& p) {
    return Eventually(
               [&] {
                 if (!p.Running()) return true;
                 httplib::Result r = GetPage();
                 return r && r->status == 200;
               },
               60s) &&
           p.Running();
  }

  // The URLs the stand-in rundll32 was given, one per call, each checked to
  // be the protocol handler's call.
  std::vector<std::string> Opened() const {
    std::vector<std::string> urls;
    std::vector<std::string> args;
    auto unhex = [](const std::string& h) {
      std::string out;
      for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
      return out;
    };
    for (std::string l : Lines(ReadFile(opened))) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      if (l.starts_with("shell ")) args.push_back(unhex(l.substr(6)));
      if (!l.starts_with("console ")) continue;  // the last line of a report
      EXPECT_EQ(args.size(), 3u);
      if (args.size() == 3) {
        EXPECT_EQ(args[1], "url.dll,FileProtocolHandler");
        urls.push_back(args[2]);
      }
      args.clear();
    }
    return urls;
  }

  // The program's own data (config.json, state.json, sync.log).
  std::string Data(const std::string& name) const { return ReadFile(data + "/" + name); }

  // A paired configuration naming the folder, written before the start.
  void WritePairedConfig(const std::string& token) {
    std::filesystem::create_directories(data);
    json::Writer w(json::Layout::kIndented);
    w.BeginObject()
        .Key("server").String(svc->url())
        .Key("token").String(token)
        .Key("folder").String(WinPath(folder))
        .EndObject();
    Put(data, "config.json", w.str());
  }

  // Holds root/rel open as an office program does until the case ends.
  bool HoldOpen(const std::string& rel) {
    Program& h = *programs.emplace_back(std::make_unique<Program>(
        kWineRun, std::vector<std::string>{kWindowsBuild + "/hold_open.exe", WinPath(folder + "/" + rel), "300"},
        Env(), tmp.path()));
    return Eventually([&] { return h.Stdout().starts_with("held") || !h.Running(); }, 60s) &&
           h.Stdout().starts_with("held");
  }

  TempDir tmp{"qv-wine"};
  std::string prefix = tmp / "prefix";
  std::string fakes = tmp / "fakes";
  std::string opened = tmp / "opened.log";
  std::string data = tmp / "data";
  std::string folder = tmp / "Kunden";
  bool useDataEnv = true;
  std::map<std::string, std::string> extraEnv;  // a case's own additions
  std::unique_ptr<dev::DevService> svc;
  std::shared_ptr<dev::LiveLine> line;
  std::vector<std::unique_ptr<Program>> programs;
};

}  // namespace wine_test
}  // namespace qv
