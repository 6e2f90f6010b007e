// The Windows program (build/windows/quorvex-sync.exe) started from outside
// under wine, as a user's log-on starts it, against the stand-in service run
// in this process: the data directory and the Run value of the first start,
// the page opener (a stand-in rundll32.exe first on the Windows search path
// records every call), the one-instance rule on 127.0.0.1:47321, pairing and
// the folder typed on the page, a copy pass, office mode with the live line,
// a file that another program holds open, the log, and the pairing token kept
// out of the page and the log.
//
// Each case has a wine prefix of its own (a copy of one booted template), so
// that its wineserver, which makes the program's sockets, starts in the
// case's network namespace. The cases skip, saying so, when the Windows build
// has not been made.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "json.h"
#include "live_test_util.h"
#include "private_loopback.h"
#include "startup_test_util.h"
#include "test_util.h"
#include "wine_program_fixture.h"

namespace qv {
namespace {

using namespace wine_test;  // the fixture, the page helpers, and the names they use
using live_test::FetchedAnswer;
using live_test::LogMessages;
using live_test::WithPrefix;
using startup_test::EnvVar;

// Office files with names beyond ASCII, as customers' folders have them.
const std::map<std::string, std::string> kFiles = {
    {"C1001_Tarin_Velo/2024/Invoices/Invoice 7.pdf", "%PDF-1.4 invoice seven"},
    {"C1003_Jörg_Weiß/2025/Rechnungen/Übersicht März.pdf", "%PDF-1.4 übersicht"},
    {"C1004_Zoë_Ñúñez/2024/Receipts/café €.jpg", std::string("\xff\xd8\xff\xe0 jpeg\0bytes", 16)},
    {"C1005_李小龍/2025/請求書/見積書 3.png", "\x89PNG\r\n\x1a\n png"},
};

// Catches an option misread or a wrong exit status, arguments beyond ASCII
// that reach the option parser in the ANSI code page instead of UTF-8, and
// work done (data directory, Run value, browser) before the command line is
// settled. Wine hands the program the terminal's standard error, where the
// message can be read; on Windows a GUI program has none, and only the exit
// status tells.
TEST_F(WineProgram, CommandLineThatEndsTheProcess) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderrHas;
  };
  const std::vector<Case> cases = {
      {{"-h"}, 0, "  -background\n"},
      {{"--fläche"}, 2, "flag provided but not defined: -fläche\n"},
      {{"-background=ja", "--über"}, 2, "invalid boolean value \"ja\" for -background: parse error\n"},
      {{"--background=日本"}, 2, "invalid boolean value \"日本\" for -background: parse error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    Program& p = Start(c.args);
    EXPECT_EQ(p.Wait(60s), c.status) << p.Stderr();
    std::string err = p.Stderr();
    std::erase(err, '\r');
    EXPECT_NE(err.find(c.stderrHas), std::string::npos) << err;
  }
  EXPECT_FALSE(std::filesystem::exists(data));
  EXPECT_EQ(Opened(), std::vector<std::string>{});
  Program query(kWineRun, {"reg", "query", kRunKey, "/v", "QuorvexSync"}, {{"QV_WINEPREFIX", prefix}},
                tmp.path());
  EXPECT_NE(query.Wait(60s), 0) << query.Stdout();
}

// Catches a first start that makes no data directory under %AppData% or no
// Run value (or one naming another file, or without --background), and a
// --background start that opens the browser anyway.
TEST_F(WineProgram, FirstStartMakesTheDataDirectoryAndTheRunValue) {
  useDataEnv = false;
  EnvVar noHome("QUORVEX_SYNC_HOME", std::nullopt);
  const auto started = std::chrono::steady_clock::now();
  Program& p = Start({"--background"});
  ASSERT_TRUE(Serving(p)) << p.Stderr();

  std::vector<std::filesystem::path> dirs;
  for (const auto& user : std::filesystem::directory_iterator(prefix + "/drive_c/users")) {
    if (std::filesystem::is_directory(user.path() / "AppData/Roaming/QuorvexSync")) {
      dirs.push_back(user.path() / "AppData/Roaming/QuorvexSync");
    }
  }
  ASSERT_EQ(dirs.size(), 1u) << "no data directory under %AppData%";
  EXPECT_TRUE(std::filesystem::exists(dirs[0] / "sync.log"));

  Program query(kWineRun, {"reg", "query", kRunKey, "/v", "QuorvexSync"}, {{"QV_WINEPREFIX", prefix}},
                tmp.path());
  ASSERT_EQ(query.Wait(60s), 0) << query.Stdout() << query.Stderr();
  std::smatch m;
  const std::string out = query.Stdout();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(QuorvexSync\s+REG_SZ\s+(.*?)\r?\n)"))) << out;
  EXPECT_TRUE(std::regex_match(m[1].str(), std::regex("\"(.*)\" --background"))) << m[1];
  std::string named = m[1].str().substr(1, m[1].str().rfind('"') - 1);
  std::string want = WinPath(kExe);
  std::transform(named.begin(), named.end(), named.begin(), ::tolower);
  std::transform(want.begin(), want.end(), want.begin(), ::tolower);
  EXPECT_EQ(named, want);

  // The opener would have run 300 ms after serving began.
  std::this_thread::sleep_until(std::max(started + 3s, std::chrono::steady_clock::now() + 1500ms));
  EXPECT_EQ(Opened(), std::vector<std::string>{});
  EXPECT_TRUE(p.Running());
}

// Catches a start without --background that does not open the page, or opens
// it more than once; a second instance that does not exit 0, takes the port
// from the first, or does not open the page of the first.
TEST_F(WineProgram, PageOpensOnceAndASecondInstanceHandsOver) {
  Program& first = Start({});
  ASSERT_TRUE(Serving(first)) << first.Stderr();
  ASSERT_TRUE(Eventually([&] { return Opened().size() >= 1; }, 30s));
  // Time for a second call, were there one.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Opened(), std::vector<std::string>{kUrl});
  const std::string log = Data("sync.log");

  for (const std::vector<std::string>& args : {std::vector<std::string>{"--background"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(args.empty() ? "no options" : args[0]);
    Program& second = Start(args);
    EXPECT_EQ(second.Wait(60s), 0) << second.Stderr();
  }
  EXPECT_TRUE(Eventually([&] { return Opened().size() >= 3; }, 30s));
  EXPECT_EQ(Opened(), (std::vector<std::string>{kUrl, kUrl, kUrl}));
  EXPECT_TRUE(first.Running());
  EXPECT_EQ(Data("sync.log"), log) << "a second instance touched the log";
  httplib::Result page = GetPage();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

// Catches pairing or a typed Z:\ folder that does not work through the page,
// a pass that leaves a file out (names beyond ASCII, a file another program
// holds open with sharing) or sends other bytes, and the token showing on
// the page or in the log.
TEST_F(WineProgram, CopyPassThroughThePage) {
  for (const auto& [rel, bytes] : kFiles) Put(folder, rel, bytes);
  const std::string held = "C1001_Tarin_Velo/2024/Invoices/Invoice 7.pdf";
  ASSERT_TRUE(HoldOpen(held));

  Program& p = Start({"--background"});
  ASSERT_TRUE(Serving(p)) << p.Stderr();
  EXPECT_EQ(Submit("/pair", {{"code", svc->NewPairCode()}, {"name", "Empfang"}}), 303);
  ASSERT_TRUE(Eventually([&] { return PageBody().find(R"(action="/folder")") != std::string::npos; }, 20s))
      << PageBody();
  EXPECT_EQ(Submit("/folder", {{"folder", WinPath(folder)}}), 303);

  ASSERT_TRUE(Eventually([&] { return svc->Files().size() == kFiles.size(); }, 60s)) << Data("sync.log");
  std::map<std::string, std::string> sent;
  for (const auto& [rel, file] : svc->Files()) sent[rel] = file.content;
  EXPECT_EQ(sent, kFiles);
  ASSERT_TRUE(Eventually([&] { return !svc->Commits().empty(); }, 30s));
  EXPECT_NE(svc->Commits().back().find(R"("error":null)"), std::string::npos) << svc->Commits().back();

  // The token the pairing stored is in no page and no log line.
  const std::string config = Data("config.json");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(config, m, std::regex(R"("token":\s*"([^"]+)\")"))) << config;
  const std::string token = m[1];
  EXPECT_EQ(PageBody().find(token), std::string::npos);
  EXPECT_EQ(Data("sync.log").find(token), std::string::npos);
  EXPECT_EQ(p.Stdout().find(token), std::string::npos);
  EXPECT_EQ(p.Stderr().find(token), std::string::npos);
  EXPECT_TRUE(p.Running());
}

// Catches office mode not reaching the program (files uploaded instead of
// stubs, wrong sizes), the live line not opened, a "get" that does not
// deliver the file's bytes (a name beyond ASCII, a file held open), and a
// refused delivery missing from the log or logged in another form.
TEST_F(WineProgram, OfficeModeStubsAndTheLiveLine) {
  for (const auto& [rel, bytes] : kFiles) Put(folder, rel, bytes);
  const std::string held = "C1003_Jörg_Weiß/2025/Rechnungen/Übersicht März.pdf";
  ASSERT_TRUE(HoldOpen(held));
  dev::StatusFields st = svc->status();
  st.mode = "office";
  svc->SetStatus(st);
  const std::string token = svc->AddDevice("Empfang");
  WritePairedConfig(token);

  Program& p = Start({"--background"});
  ASSERT_TRUE(Serving(p)) << p.Stderr();
  ASSERT_TRUE(Eventually([&] { return svc->Stubs().size() == kFiles.size(); }, 60s)) << Data("sync.log");
  std::map<std::string, int64_t> sizes;
  for (const auto& [rel, bytes] : kFiles) sizes[rel] = static_cast<int64_t>(bytes.size());
  EXPECT_EQ(svc->Stubs(), sizes);
  EXPECT_TRUE(svc->Files().empty());

  ASSERT_TRUE(line->WaitOpen(60s)) << Data("sync.log");
  ASSERT_TRUE(Eventually([&] { return PageBody().find("Connected") != std::string::npos; }, 20s));
  int n = 0;
  for (const auto& [rel, bytes] : kFiles) {
    SCOPED_TRACE(rel);
    const std::string rid = "w" + std::to_string(++n);
    ASSERT_TRUE(line->Get(rel, rid));
    ASSERT_TRUE(Eventually([&] { return svc->Fetched().count(rid) == 1; }, 20s));
    EXPECT_EQ(svc->Fetched().at(rid).content, bytes);
  }
  EXPECT_TRUE(Eventually([&] { return PageBody().find("sent on request: 4") != std::string::npos; }, 10s));

  dev::Scripted refuse = FetchedAnswer(409);
  refuse.error = "Your Quorvex storage is full.";
  refuse.code = "storage_full";
  svc->Script(refuse);
  ASSERT_TRUE(line->Get(held, "s1"));
  std::optional<std::string> failed = line->WaitFail("s1", 20s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, R"({"t":"fail","rid":"s1","error":"send failed"})");
  EXPECT_TRUE(Eventually(
      [&] {
        return WithPrefix(LogMessages(data + "/sync.log"), "live") ==
               std::vector<std::string>{"live send: Your Quorvex storage is full."};
      },
      10s))
      << Data("sync.log");
  const std::string log = Data("sync.log");
  for (std::string l : Lines(log)) {
    EXPECT_TRUE(std::regex_match(l, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .+)"))) << l;
  }
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(PageBody().find(token), std::string::npos);
  EXPECT_TRUE(p.Running());
}

// Catches a Windows program that does not watch its folder: with the loop's
// period at an hour, a customer folder made after the first pass reaches the
// service through the watch's wake-up alone. (Wine reports the changes at the
// top of the watched folder, where the new folder appears, and not those
// inside folders that existed before; Windows reports the whole tree.)
TEST_F(WineProgram, NewCustomerFolderArrivesWithoutTheTick) {
  extraEnv["QUORVEX_TEST_LOOP_SECONDS"] = "3600";
  Put(folder, "C1001_Tarin_Velo/2024/Invoices/Invoice 7.pdf", "%PDF-1.4 invoice seven");
  WritePairedConfig(svc->AddDevice("Empfang"));
  Program& p = Start({"--background"});
  ASSERT_TRUE(Serving(p)) << p.Stderr();
  ASSERT_TRUE(Eventually([&] { return svc->Files().size() == 1; }, 60s)) << Data("sync.log");
  ASSERT_TRUE(Eventually([&] { return !svc->Commits().empty(); }, 30s));

  Put(folder, "C1003_Jörg_Weiß/2025/Rechnungen/Übersicht März.pdf", "%PDF-1.4 übersicht");
  // Well before the first tick were the period still 60 s.
  ASSERT_TRUE(Eventually([&] { return svc->Files().count("C1003_Jörg_Weiß/2025/Rechnungen/Übersicht März.pdf") == 1; },
                         40s))
      << Data("sync.log");
  EXPECT_EQ(svc->Files().at("C1003_Jörg_Weiß/2025/Rechnungen/Übersicht März.pdf").content, "%PDF-1.4 übersicht");
  EXPECT_EQ(Data("sync.log").find("watch:"), std::string::npos) << Data("sync.log");
  EXPECT_TRUE(p.Running());
}

}  // namespace
}  // namespace qv
