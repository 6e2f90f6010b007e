// The program itself against the stand-in service in office mode: files
// delivered on request as the service sees them (uploads, failure messages
// byte for byte), sync.log, the page's "sent on request" count, and a pause
// on the page ending the line. The program runs with its own durations, so
// each test waits for the first readiness test after the first pass (5 s).
// Where allowed, the test program runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "json.h"
#include "live_test_util.h"
#include "private_loopback.h"
#include "test_util.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using live_test::Eventually;
using live_test::FetchedAnswer;
using live_test::LogMessages;
using live_test::Put;
using live_test::ReadAll;
using live_test::TempDir;
using live_test::WithPrefix;

constexpr const char* kInvoice = "C1001_Tarin_Velo/2024/Invoices/Invoice 7.pdf";
constexpr const char* kLease = "C1002_Marlo_Fenn/2025/Contracts/Lease.pdf";

// The program with a home of its own, killed when the object goes.
class Program : public testutil::BackgroundProgram {
 public:
  explicit Program(const std::string& home) : BackgroundProgram(QV_PROGRAM, home) {}
};

// The page as a browser on this computer gets it.
std::string Page() {
  httplib::Client c("127.0.0.1", 47321);
  c.set_connection_timeout(2s);
  c.set_read_timeout(5s);
  auto res = c.Get("/");
  return res && res->status == 200 ? res->body : "";
}

// The stand-in in office mode, a paired configuration naming a folder with
// two customer files, and the program started on it with its line open.
class ProgramRig {
 public:
  ProgramRig() {
    std::string err;
    svc = dev::DevService::Start({}, &err);
    if (!svc) {
      error = err;
      return;
    }
    line = dev::LiveLine::Install(*svc);
    dev::StatusFields st = svc->status();
    st.mode = "office";
    svc->SetStatus(st);
    token = svc->AddDevice("Office PC");
    folder = home.path() + "/Customers";
    Put(folder, kInvoice, "%PDF-1.4 invoice seven");
    Put(folder, kLease, "%PDF-1.4 lease");
    std::filesystem::create_directories(home.path() + "/data");
    json::Writer w(json::Layout::kIndented);
    w.BeginObject()
        .Key("server").String(svc->url())
        .Key("token").String(token)
        .Key("folder").String(folder)
        .EndObject();
    live_test::Put(home.path() + "/data", "config.json", w.str());
    program = std::make_unique<Program>(home.path());
    if (!program->started()) {
      error = "the program did not start";
      return;
    }
    conn = line->WaitOpen(30s);
    if (!conn) error = "no live line within 30 s";
  }
  ~ProgramRig() {
    program.reset();
    if (svc) svc->Stop();
  }
  std::vector<std::string> Log() const { return LogMessages(home.path() + "/data/sync.log"); }

  std::string error;
  TempDir home;
  std::string folder;
  std::string token;
  std::unique_ptr<dev::DevService> svc;
  std::shared_ptr<dev::LiveLine> line;
  std::unique_ptr<Program> program;
  std::optional<int64_t> conn;
};

// Catches requests not delivered by the program as built (the loop not
// started, a wrong upload), the count missing from the page, keys matched by
// case, and requests served one at a time.
TEST(LiveProgram, DeliversOnRequestAndCountsOnThePage) {
  ProgramRig rig;
  ASSERT_EQ(rig.error, "");
  EXPECT_TRUE(Eventually([] { return Page().find("sent on request: 0") != std::string::npos; }, 10s));

  ASSERT_TRUE(rig.line->Get(kInvoice, "p1"));
  ASSERT_TRUE(Eventually([&] { return rig.svc->Fetched().count("p1") == 1; }, 10s));
  EXPECT_EQ(rig.svc->Fetched().at("p1").content, "%PDF-1.4 invoice seven");
  EXPECT_TRUE(Eventually([] { return Page().find("sent on request: 1") != std::string::npos; }, 10s));

  ASSERT_TRUE(rig.line->Send(R"({"T":"get","RID":"p2","PATH":"C1002_Marlo_Fenn\\2025\\Contracts\\Lease.pdf"})"));
  ASSERT_TRUE(Eventually([&] { return rig.svc->Fetched().count("p2") == 1; }, 10s));
  EXPECT_EQ(rig.svc->Fetched().at("p2").content, "%PDF-1.4 lease");

  // Two slow uploads at once: the second arrives while the first waits.
  const dev::Scripted slow = FetchedAnswer(204, 2s, 2);
  rig.svc->Script(slow);
  rig.svc->ClearRequests();
  ASSERT_TRUE(rig.line->Get(kInvoice, "p3"));
  ASSERT_TRUE(rig.line->Get(kLease, "p4"));
  ASSERT_TRUE(Eventually([&] { return rig.svc->RequestsTo("/api/sync/fetched").size() == 2; }, 10s));
  auto ups = rig.svc->RequestsTo("/api/sync/fetched");
  EXPECT_LT(ups[1].at - ups[0].at, slow.delay);
  EXPECT_EQ((std::set<std::string>{ups[0].body, ups[1].body}),
            (std::set<std::string>{"%PDF-1.4 invoice seven", "%PDF-1.4 lease"}));
  EXPECT_TRUE(Eventually([] { return Page().find("sent on request: 4") != std::string::npos; }, 10s));

  // A delivery sends nothing back on the line (pings aside).
  for (const auto& t : rig.line->Texts()) EXPECT_EQ(t.text, R"({"t":"ping"})");
  EXPECT_TRUE(WithPrefix(rig.Log(), "live").empty());
}

// Catches a failure message that is not byte for byte, a refused upload not
// logged, an ignored message that is answered, acted on or ends the line.
TEST(LiveProgram, FailuresAndIgnoredMessages) {
  ProgramRig rig;
  ASSERT_EQ(rig.error, "");
  const std::string in = kInvoice;
  const std::vector<std::string> ignored = {
      R"({"t":"GET","rid":"i1","path":")" + in + R"("})",
      R"({"t":"get","rid":"","path":")" + in + R"("})",
      R"({"t":"get","rid":5,"path":")" + in + R"("})",
      "{not json",
  };
  for (const auto& text : ignored) ASSERT_TRUE(rig.line->Send(text));

  ASSERT_TRUE(rig.line->Get("C1001_Tarin_Velo/2024/Invoices/Invoice 8.pdf", "m1"));
  std::optional<std::string> missing = rig.line->WaitFail("m1", 10s);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, R"({"t":"fail","rid":"m1","error":"missing"})");

  ASSERT_TRUE(rig.line->Send(R"({"t":"get","rid":"a\"b\\c","path":"../Invoice 7.pdf"})"));
  std::optional<std::string> escaped = rig.line->WaitFail("a\"b\\c", 10s);
  ASSERT_TRUE(escaped);
  EXPECT_EQ(*escaped, R"({"t":"fail","rid":"a\"b\\c","error":"missing"})");

  dev::Scripted refuse = FetchedAnswer(409);
  refuse.error = "Your Quorvex storage is full.";
  refuse.code = "storage_full";
  rig.svc->Script(refuse);
  ASSERT_TRUE(rig.line->Get(kInvoice, "s1"));
  std::optional<std::string> failed = rig.line->WaitFail("s1", 10s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, R"({"t":"fail","rid":"s1","error":"send failed"})");
  EXPECT_TRUE(Eventually(
      [&] {
        return WithPrefix(rig.Log(), "live") ==
               std::vector<std::string>{"live send: Your Quorvex storage is full."};
      },
      5s))
      << ReadAll(rig.home.path() + "/data/sync.log");

  // Only the three failure messages came back, all on the first line.
  std::vector<std::string> texts;
  for (const auto& t : rig.line->Texts()) {
    EXPECT_EQ(t.conn, *rig.conn);
    if (t.text != R"({"t":"ping"})") texts.push_back(t.text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{*missing, *escaped, *failed}));
  EXPECT_EQ(rig.line->Connections().size(), 1u);
  EXPECT_TRUE(rig.svc->Fetched().empty());
  EXPECT_NE(Page().find("sent on request: 0"), std::string::npos);
}

// Catches a pause on the page that does not reach the line: the keep-alive
// task closes it (status 1000) at its next tick, 30 s at most, and the page
// then shows the line as not connected.
TEST(LiveProgram, PauseOnThePageClosesTheLine) {
  ProgramRig rig;
  ASSERT_EQ(rig.error, "");
  const std::string page = Page();
  const std::string field = R"(name="k" value=")";
  const size_t at = page.find(field);
  ASSERT_NE(at, std::string::npos);
  const std::string key = page.substr(at + field.size(), 32);
  httplib::Client c("127.0.0.1", 47321);
  auto res = c.Post("/pause", "k=" + key, "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  const auto paused = std::chrono::steady_clock::now();
  std::optional<dev::LiveConnRecord> ended = rig.line->WaitEnded(*rig.conn, 40s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->closeCode, 1000);
  // At its next tick: no ping after the pause but one a tick just before it
  // had sent.
  int pingsAfter = 0;
  for (const auto& t : rig.line->Texts()) {
    if (t.conn == *rig.conn && t.text == R"({"t":"ping"})" && t.at > paused) pingsAfter++;
  }
  EXPECT_LE(pingsAfter, 1);
  EXPECT_TRUE(Eventually([] { return Page().find("Not connected") != std::string::npos; }, 5s));
  EXPECT_FALSE(rig.line->WaitOpen(6s, *rig.conn));  // past the next readiness test
  EXPECT_TRUE(rig.program->running());
}

}  // namespace
}  // namespace qv
