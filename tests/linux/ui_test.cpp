// The control page over real HTTP on loopback: the guard and routing, the
// actions against the in-process stand-in service, the rendered page, hostile
// values from the service, and the server's header deadline.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <condition_variable>
#include <mutex>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app.h"
#include "ascii.h"
#include "config.h"
#include "page_server.h"
#include "peers/dev_service.h"
#include "platform.h"
#include "raw_http.h"
#include "test_util.h"
#include "syncer.h"
#include "ui.h"
#include "url.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testutil::ReadFile;
using testutil::TempDir;

// ---------------------------------------------------------------- raw HTTP

struct Answer {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

Answer parseAnswer(const std::string& raw) {
  Answer a;
  a.raw = raw;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  if (line.size() >= 12) a.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name = ToLowerAscii(name);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    a.headers.emplace(name, value);
  }
  a.body = raw.substr(end + 4);
  return a;
}

// One request on its own connection; the connection is closed after it.
Answer roundTrip(int port, const std::string& request) {
  int fd = testutil::DialLoopback(port);
  if (fd < 0) return {};
  testutil::SendAll(fd, request);
  std::string raw = testutil::ReadUntilClosed(fd);
  ::close(fd);
  return parseAnswer(raw);
}

struct Req {
  std::string method = "GET";
  std::string target = "/";
  std::string host = "127.0.0.1:47321";  // "-" sends no Host header
  std::vector<std::string> headers;       // "Name: value"
  std::string body;
  std::string contentType = "application/x-www-form-urlencoded";

  Req& M(std::string m) { method = std::move(m); return *this; }
  Req& T(std::string t) { target = std::move(t); return *this; }
  Req& Host(std::string h) { host = std::move(h); return *this; }
  Req& H(std::string h) { headers.push_back(std::move(h)); return *this; }
  Req& B(std::string b) { body = std::move(b); return *this; }
  Req& CT(std::string c) { contentType = std::move(c); return *this; }
};
Req Get(std::string target = "/") { return Req().T(std::move(target)); }
Req PostTo(std::string target, std::string body = "") {
  return Req().M("POST").T(std::move(target)).B(std::move(body));
}

std::string wire(const Req& r) {
  std::string s = r.method + " " + r.target + " HTTP/1.1\r\n";
  if (r.host != "-") s += "Host: " + r.host + "\r\n";
  for (auto& h : r.headers) s += h + "\r\n";
  if (!r.body.empty() || r.method == "POST") {
    s += "Content-Type: " + r.contentType + "\r\n";
    s += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  }
  s += "Connection: close\r\n\r\n" + r.body;
  return s;
}

std::string formEscape(std::string_view v) { return PercentEncode(v); }

// The message box of a page, or "" when it has none.
std::string flashOf(const std::string& page) {
  const std::string_view open = R"(<div class="box msg" role="status">)";
  for (size_t at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) {
    const size_t from = at + open.size();
    const size_t to = page.find('<', from);
    if (to != std::string::npos && page.compare(to, 6, "</div>") == 0) return page.substr(from, to - from);
  }
  return "";
}

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// ---------------------------------------------------------------- fixture

// A store in a temporary directory, a syncer whose loop does not run (its
// wake-ups are counted instead), the UI on a page server of its own on an
// ephemeral port, and the stand-in service as the configured server.
class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    svc = dev::DevService::Start(dev::Options());
    ASSERT_TRUE(svc);
    store = LoadStore(dir.path());
    {
      MutexLock l(store->mu);
      store->Cfg.Server = svc->url() + "/";
    }
    syncer = NewSyncer(store.get());
    Start({});
  }

  void Start(UIOptions opts) {
    Stop();
    if (!opts.wake) opts.wake = [this] { wakes++; };
    if (!opts.hostName) opts.hostName = [] { return std::string("FRONTDESK-PC"); };
    if (!opts.now) {
      opts.now = [] { return std::chrono::system_clock::from_time_t(1767225909); };  // 00:05:09
    }
    ui = NewUI(store.get(), syncer.get(), std::move(opts));
    server = NewPageServer(headerLimit, maxConnections);
    InstallUI(*server, *ui);
    port = server->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    serving = std::thread([this] { server->listen_after_bind(); });
    // stop() only works once serving has begun (httplib 0.11 has no
    // readiness signal).
    for (int i = 0; i < 5000 && !server->is_running(); i++) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(server->is_running());
  }

  void Stop() {
    if (server) server->stop();
    if (serving.joinable()) serving.join();
    server.reset();
  }

  void TearDown() override { Stop(); }

  Answer Do(Req r) { return roundTrip(port, wire(r)); }
  Answer Post(const std::string& path,
              std::initializer_list<std::pair<std::string, std::string>> fields = {}) {
    std::string body = "k=" + ui->pageKey();
    for (auto& [k, v] : fields) body += "&" + k + "=" + formEscape(v);
    return Do(PostTo(path, body));
  }
  std::string Page() {
    Answer a = Do(Get());
    EXPECT_EQ(a.status, 200);
    return a.body;
  }

  void Pair(const std::string& token = "tok-1", const std::string& business = "Tarin & Velo") {
    MutexLock l(store->mu);
    store->Cfg.Token = token;
    store->Cfg.Business = business;
    store->Cfg.Device = "Desk";
  }
  void SetFolder(const std::string& folder) {
    MutexLock l(store->mu);
    store->Cfg.Folder = folder;
  }
  Config Cfg() {
    MutexLock l(store->mu);
    return store->Cfg;
  }
  FileTable Files() {
    MutexLock l(store->mu);
    return store->Files;
  }

  TempDir dir;
  std::unique_ptr<dev::DevService> svc;
  std::unique_ptr<Store> store;
  std::unique_ptr<Syncer> syncer;
  std::unique_ptr<UI> ui;
  std::chrono::milliseconds headerLimit = 10s;
  size_t maxConnections = 32;
  std::unique_ptr<httplib::Server> server;
  std::thread serving;
  int port = 0;
  std::atomic<int> wakes{0};
};

// ---------------------------------------------------------------- guard

// Catches a guard that compares hosts loosely (case, missing port, first of
// two), lets foreign origins or a missing key through, routes unknown paths
// to the page, or leaves the framing and script rules off an answer.
TEST_F(PageTest, GuardAndRouting) {
  const std::string key = ui->pageKey();
  std::string otherKey = key;
  otherKey.back() = otherKey.back() == '0' ? '1' : '0';
  const std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\n" + key + "\r\n--XyZ--\r\n";

  struct Case {
    const char* name;
    Req req;
    int status;
    std::string body;      // exact, or "<page>" for the status page
    bool pageHeaders;      // X-Frame-Options and the policy expected
    std::string location;  // of a redirect
    int wakes;
  };
  // Methods the page does not serve get no page (it carries the key).
  const std::string kNotAllowed = "method not allowed\n";
  const Case cases[] = {
      {"page", Get(), 200, "<page>", true, "", 0},
      {"page via localhost", Get().Host("localhost:47321"), 200, "<page>", true, "", 0},
      {"own origin", Get().H("Origin: http://127.0.0.1:47321"), 200, "<page>", true, "", 0},
      {"empty origin", Get().H("Origin: "), 200, "<page>", true, "", 0},
      {"head", Get().M("HEAD"), 200, "", true, "", 0},
      {"options", Get().M("OPTIONS"), 405, kNotAllowed, true, "", 0},
      {"delete", Get().M("DELETE"), 405, kNotAllowed, true, "", 0},
      {"put", Get().M("PUT"), 405, kNotAllowed, true, "", 0},
      {"put with a body", Get().M("PUT").B("abc"), 405, kNotAllowed, true, "", 0},
      {"patch", Get().M("PATCH"), 405, kNotAllowed, true, "", 0},
      {"trace", Get().M("TRACE"), 405, kNotAllowed, true, "", 0},
      {"connect", Get().M("CONNECT"), 405, kNotAllowed, true, "", 0},
      {"made-up method", Get().M("PROPFIND"), 405, kNotAllowed, true, "", 0},
      {"post in lower case is no post", PostTo("/now", "k=" + key).M("post"), 404,
       "404 page not found\n", true, "", 0},
      {"made-up method elsewhere", Get("/x").M("FROB"), 404, "404 page not found\n", true, "", 0},
      // Methods shorter than "GET" must not be rewritten in front of the
      // stream's buffer.
      {"one-letter method", Get().M("Q"), 405, kNotAllowed, true, "", 0},
      {"two-letter method elsewhere", Get("/x").M("MK"), 404, "404 page not found\n", true, "", 0},
      {"key in the query of a post without a body", PostTo("/now?k=" + key), 303, "", true, "/", 1},
      {"host in capitals", Get().Host("LOCALHOST:47321"), 403, "forbidden\n", false, "", 0},
      {"host without port", Get().Host("127.0.0.1"), 403, "forbidden\n", false, "", 0},
      {"other host", Get().Host("evil.example:47321"), 403, "forbidden\n", false, "", 0},
      {"no host", Get().Host("-"), 403, "forbidden\n", false, "", 0},
      {"two hosts", Get().H("Host: evil.example:47321"), 403, "forbidden\n", false, "", 0},
      {"other origin",
       PostTo("/now", "k=" + key).H("Origin: http://evil.example"),
       403, "forbidden\n", false, "", 0},
      {"null origin",
       PostTo("/pause", "k=" + key).H("Origin: null"),
       403, "forbidden\n", false, "", 0},
      {"favicon", Get("/favicon.ico"), 404, "404 page not found\n", true, "", 0},
      {"page with a query is the page", Get("/?x=1"), 200, "<page>", true, "", 0},
      {"post without key", PostTo("/pause"), 403, "forbidden\n", true, "", 0},
      {"post with wrong key",
       PostTo("/pause", "k=" + otherKey), 403, "forbidden\n", true,
       "", 0},
      {"post with a longer key",
       PostTo("/pause", "k=" + key + "0"), 403, "forbidden\n", true,
       "", 0},
      {"body key wins over the query",
       PostTo("/now?k=" + key, "k=" + otherKey), 403,
       "forbidden\n", true, "", 0},
      {"check now", PostTo("/now", "k=" + key), 303, "", true, "/", 1},
      {"pair with a slash", PostTo("/pair/", "k=" + key), 303, "",
       true, "/", 1},
      {"unknown path", PostTo("/nothing", "k=" + key), 303, "",
       true, "/", 1},
      {"multipart key",
       PostTo("/now", multipart).CT("multipart/form-data; boundary=XyZ"),
       303, "", true, "/", 1},
  };

  const Config before = Cfg();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wakes = 0;
    Answer a = Do(c.req);
    EXPECT_EQ(a.status, c.status);
    if (c.body == "<page>") {
      EXPECT_TRUE(contains(a.body, "<title>Quorvex Sync</title>")) << a.body.substr(0, 200);
      EXPECT_EQ(a.header("content-type"), "text/html; charset=utf-8");
    } else {
      EXPECT_EQ(a.body, c.body);
    }
    if (c.status == 403 || c.status == 404 || c.status == 405) {
      EXPECT_EQ(a.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a.header("x-content-type-options"), "nosniff");
    }
    EXPECT_EQ(a.header("allow"), c.status == 405 ? "GET, HEAD, POST" : "");
    // The page carries the key: no cache may keep it.
    EXPECT_EQ(a.header("cache-control"), c.status == 200 ? "no-store" : "");
    if (c.pageHeaders) {
      EXPECT_EQ(a.header("x-frame-options"), "DENY");
      // Forms may post only here, and no base element may redirect them.
      EXPECT_EQ(a.header("content-security-policy"),
                "default-src 'self'; style-src 'unsafe-inline'; img-src data:; "
                "form-action 'self'; base-uri 'none'");
    } else {
      EXPECT_FALSE(a.has("x-frame-options"));
      EXPECT_FALSE(a.has("content-security-policy"));
    }
    EXPECT_EQ(a.header("location"), c.location);
    EXPECT_EQ(wakes.load(), c.wakes);
    EXPECT_TRUE(Cfg() == before) << "a refused or plain request changed the configuration";
    EXPECT_EQ(ui->takeFlash(), "");
  }
  EXPECT_TRUE(svc->RequestsTo("/api/sync/pair").empty()) << "\"/pair/\" is not the pair action";

  // A body far larger than any form is refused before it is kept.
  wakes = 0;
  Answer big = Do(PostTo("/now", "k=" + key + "&pad=" + std::string(11 << 20, 'x')));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(wakes.load(), 0);
}

TEST_F(PageTest, KeyIsFreshHexAndAnOldPageIsRefused) {
  const std::string oldKey = ui->pageKey();
  EXPECT_TRUE(oldKey.size() == 32 && oldKey.find_first_not_of("0123456789abcdef") == std::string::npos)
      << oldKey;
  EXPECT_TRUE(contains(Page(), "name=\"k\" value=\"" + oldKey + "\""));

  Start({});  // as after a restart of the program
  EXPECT_NE(ui->pageKey(), oldKey);
  Answer a = Do(PostTo("/pause", "k=" + oldKey));
  EXPECT_EQ(a.status, 403);
  EXPECT_FALSE(Cfg().Paused);
}

// ---------------------------------------------------------------- actions

// Catches actions that change the wrong fields, lose the table, skip a save,
// wake the loop when they must not (or not when they must), or show their
// message on no page or on two.
TEST_F(PageTest, Actions) {
  TempDir folderA, folderB;
  const std::string fileNotDir = folderA / "plain.txt";
  std::ofstream(fileNotDir) << "x";

  // A fake folder chooser first on PATH: it prints what CHOOSER_OUT holds and
  // fails (as a cancelled dialog does) when it holds nothing.
  TempDir bin;
  {
    std::ofstream z(bin / "zenity");
    z << "#!/bin/sh\n[ -n \"$CHOOSER_OUT\" ] || exit 1\nprintf '%s\\n' \"$CHOOSER_OUT\"\n";
  }
  std::filesystem::permissions(bin / "zenity", std::filesystem::perms::owner_all);
  setenv("PATH", (bin.path() + ":" + platform::getEnv("PATH")).c_str(), 1);
  // The program's own chooser and host name, not the fixture's.
  UIOptions real;
  real.wake = [this] { wakes++; };
  real.hostName = [] { return platform::hostName(); };
  Start(real);

  const FileTable table = {{"C1/2025/a.pdf", {10, 100}}, {"C2/2025/b.pdf", {20, 200}}};
  FileTable marked;
  for (const auto& [p, f] : table) marked.emplace(p, FileState{-1, 0});

  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string path;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string chooser;  // what the fake chooser answers ("" = cancelled)
    std::string flash;
    int wakes;
    std::function<void()> check;
  };
  const std::string code = svc->NewPairCode();
  const Case cases[] = {
      {"pair", [&] { MutexLock l(store->mu); store->Files = table; }, "/pair",
       {{"code", "  " + code + "\t"}, {"name", " Front desk "}}, "",
       "Connected to Tarin &amp; Velo Accounting.", 1,
       [&] {
         Config c = Cfg();
         EXPECT_FALSE(c.Token.empty());
         EXPECT_EQ(c.Business, "Tarin & Velo Accounting");
         EXPECT_EQ(c.Device, "Front desk");
         EXPECT_EQ(c.Exts, (std::vector<std::string>{"pdf", "jpg", "jpeg", "png"}));
         EXPECT_TRUE(Files().empty());
         auto sent = svc->RequestsTo("/api/sync/pair");
         ASSERT_EQ(sent.size(), 1u);
         EXPECT_EQ(sent[0].body,
                   "{\"code\":\"" + code + "\",\"name\":\"Front desk\",\"version\":\"1.0.4\"}");
         EXPECT_EQ(ReadFile(dir / "config.json"), EncodeConfig(c));
         EXPECT_EQ(ReadFile(dir / "state.json"), "{}");
         EXPECT_FALSE(contains(Page(), c.Token)) << "the token is on the page";
       }},
      {"pair with a used code", nullptr, "/pair", {{"code", code}, {"name", "Desk 2"}}, "",
       "That code is not valid. Ask for a new one in the admin panel.", 0,
       [&] { EXPECT_EQ(Cfg().Device, "Front desk"); }},
      {"pair without a name", [&] { svc->ClearRequests(); }, "/pair",
       {{"code", svc->NewPairCode()}, {"name", "   "}}, "",
       "Connected to Tarin &amp; Velo Accounting.", 1,
       [&] {
         EXPECT_EQ(Cfg().Device, platform::hostName());
         auto sent = svc->RequestsTo("/api/sync/pair");
         ASSERT_EQ(sent.size(), 1u);
         EXPECT_TRUE(contains(sent[0].body, "\"name\":\"" + platform::hostName() + "\""));
       }},
      {"folder typed", [&] { MutexLock l(store->mu); store->Files = table; }, "/folder",
       {{"folder", " " + folderA.path() + " "}}, "", "Folder saved. Sending starts now.", 1,
       [&] {
         EXPECT_EQ(Cfg().Folder, folderA.path());
         EXPECT_EQ(Files(), marked) << "paths kept, each marked for sending again";
         EXPECT_EQ(ReadFile(dir / "state.json"), EncodeFiles(marked));
         EXPECT_EQ(ReadFile(dir / "config.json"), EncodeConfig(Cfg()));
       }},
      {"folder already stored",
       [&] {
         MutexLock l(store->mu);
         store->Files = table;
         std::filesystem::remove(dir / "config.json");
         std::filesystem::remove(dir / "state.json");
       },
       "/folder", {{"folder", folderA.path()}}, "", "Folder saved. Sending starts now.", 1,
       [&] {
         EXPECT_EQ(Files(), table) << "the same folder must not touch the table";
         EXPECT_FALSE(std::filesystem::exists(dir / "state.json"));
         EXPECT_EQ(ReadFile(dir / "config.json"), EncodeConfig(Cfg()));
       }},
      {"folder not found", nullptr, "/folder", {{"folder", "/no/such/folder"}}, "",
       "This folder was not found: /no/such/folder", 0,
       [&] { EXPECT_EQ(Cfg().Folder, folderA.path()); }},
      {"folder is a file", nullptr, "/folder", {{"folder", fileNotDir}}, "",
       "This folder was not found: " + fileNotDir, 0,
       [&] { EXPECT_EQ(Cfg().Folder, folderA.path()); }},
      {"folder with a NUL byte", nullptr, "/folder",
       {{"folder", folderB.path() + std::string(1, '\0') + "x"}}, "",
       "This folder was not found: " + folderB.path() + std::string(1, '\0') + "x", 0,
       [&] { EXPECT_EQ(Cfg().Folder, folderA.path()); }},
      {"folder empty", nullptr, "/folder", {{"folder", "  "}}, "", "This folder was not found: ",
       0, [&] { EXPECT_EQ(Cfg().Folder, folderA.path()); }},
      {"browse cancelled", nullptr, "/folder", {{"folder", folderB.path()}, {"browse", "1"}}, "",
       "", 0, [&] { EXPECT_EQ(Cfg().Folder, folderA.path()); }},
      {"browse chosen", nullptr, "/folder", {{"folder", ""}, {"browse", "1"}}, folderB.path(),
       "Folder saved. Sending starts now.", 1,
       [&] {
         EXPECT_EQ(Cfg().Folder, folderB.path());
         EXPECT_EQ(Files(), marked);
       }},
      {"pause", nullptr, "/pause", {}, "", "", 1,
       [&] {
         EXPECT_TRUE(Cfg().Paused);
         EXPECT_EQ(ReadFile(dir / "config.json"), EncodeConfig(Cfg()));
       }},
      {"resume", nullptr, "/pause", {}, "", "", 1, [&] { EXPECT_FALSE(Cfg().Paused); }},
      {"confirm", nullptr, "/confirm", {}, "", "", 0,
       [&] { EXPECT_TRUE(syncer->TEST_Confirmed()); }},
      {"disconnect", nullptr, "/disconnect", {}, "",
       "Disconnected. Also remove this computer in Quorvex (Settings → Quorvex Sync).", 0,
       [&] {
         Config c = Cfg();
         EXPECT_EQ(c.Token, "");
         EXPECT_EQ(c.Business, "");
         EXPECT_EQ(c.Folder, folderB.path());
         EXPECT_EQ(c.Device, platform::hostName());
         EXPECT_FALSE(c.Exts.empty());
         EXPECT_EQ(Files(), marked);
         EXPECT_EQ(ReadFile(dir / "config.json"), EncodeConfig(c));
         EXPECT_TRUE(contains(Page(), "1. Connect this computer"));
       }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup) c.setup();
    setenv("CHOOSER_OUT", c.chooser.c_str(), 1);
    wakes = 0;
    std::string body = "k=" + ui->pageKey();
    for (auto& [k, v] : c.fields) body += "&" + k + "=" + formEscape(v);
    Answer a = Do(PostTo(c.path, body));
    EXPECT_EQ(a.status, 303);
    EXPECT_EQ(a.header("location"), "/");
    EXPECT_EQ(wakes.load(), c.wakes);
    std::string first = Page();
    EXPECT_EQ(flashOf(first), c.flash);
    EXPECT_EQ(flashOf(Page()), "") << "a message is shown once";
    if (c.check) c.check();
  }
}

// Catches the stored folder, typed again another way, taken for a new one
// (every file was sent again), and a path pasted with Explorer's quotes
// refused as not found. The folder is kept as typed either way.
TEST_F(PageTest, FolderTypedAnotherWay) {
  TempDir folderA, folderB;
  std::filesystem::create_directory(folderA / "sub");
  const FileTable table = {{"C1/2025/a.pdf", {10, 100}}, {"C2/2025/b.pdf", {20, 200}}};
  FileTable marked;
  for (const auto& [p, f] : table) marked.emplace(p, FileState{-1, 0});
  struct Case {
    const char* name;
    std::string typed;
    std::string stored;  // Cfg.Folder afterwards
    bool resend;         // the table marked for sending again
  };
  const Case cases[] = {
      {"trailing, doubled, \".\" and \"..\"", folderA.path() + "/./sub/..//",
       folderA.path() + "/./sub/..//", false},
      {"the same folder in quotes", "\"" + folderA.path() + "\"", folderA.path(), false},
      {"another folder in quotes", "\"" + folderB.path() + "\"", folderB.path(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetFolder(folderA.path());
    {
      MutexLock l(store->mu);
      store->Files = table;
    }
    std::filesystem::remove(dir / "state.json");
    Answer a = Post("/folder", {{"folder", c.typed}});
    EXPECT_EQ(a.status, 303);
    EXPECT_EQ(flashOf(Page()), "Folder saved. Sending starts now.");
    EXPECT_EQ(Cfg().Folder, c.stored);
    EXPECT_EQ(Files(), c.resend ? marked : table);
    EXPECT_EQ(std::filesystem::exists(dir / "state.json"), c.resend);
  }
}

// Catches a save that failed once and was never repeated: a pairing or a
// pause made while the data directory cannot be written was shown as done,
// then lost at the next start, and the page never said a thing.
TEST_F(PageTest, FailedSaveIsShownAndRepeatedByTheNextPass) {
  const std::string notice =
      "Settings could not be saved: the disk may be full, or another program holds the file.";
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> fields;
    std::function<void(const Config& reloaded)> check;
  };
  const Case cases[] = {
      {"pair", "/pair", {{"code", svc->NewPairCode()}, {"name", "Front desk"}},
       [](const Config& c) {
         EXPECT_FALSE(c.Token.empty()) << "the pairing is lost at the next start";
         EXPECT_EQ(c.Business, "Tarin & Velo Accounting");
       }},
      {"pause", "/pause", {}, [](const Config& c) { EXPECT_TRUE(c.Paused); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file where the data directory should be: no save can succeed, also
    // for root, whom modes do not stop.
    const std::string data = dir / (std::string(c.name) + "-data");
    { std::ofstream(data) << "not a directory"; }
    Stop();
    store = LoadStore(data);
    {
      MutexLock l(store->mu);
      store->Cfg.Server = svc->url();
    }
    syncer = NewSyncer(store.get());
    Start({});
    EXPECT_FALSE(contains(Page(), notice)) << "nothing failed yet";

    std::string body = "k=" + ui->pageKey();
    for (auto& [k, v] : c.fields) body += "&" + k + "=" + formEscape(v);
    ASSERT_EQ(Do(PostTo(c.path, body)).status, 303);
    EXPECT_TRUE(contains(Page(), notice));

    // The disk can be written again; the next pass (here stopped early:
    // no folder, or paused) writes what is in memory.
    std::filesystem::remove(data);
    std::filesystem::create_directory(data);
    syncer->RunOnce();
    EXPECT_EQ(ReadFile(data + "/config.json"), EncodeConfig(Cfg()));
    auto reloaded = LoadStore(data);  // the next start
    Config loaded;
    {
      MutexLock l(reloaded->mu);
      loaded = reloaded->Cfg;
    }
    c.check(loaded);
    EXPECT_FALSE(contains(Page(), notice)) << "the notice stays after the save worked";
  }
}

// Catches settings that were there but could not be read at the start shown
// as a plain first start: the page offered pairing again with no word that
// the stored pairing exists. A folder stands in for an unreadable file.
TEST_F(PageTest, UnreadableSettingsAreNamed) {
  const std::string notice = "Settings could not be read (";
  EXPECT_FALSE(contains(Page(), notice)) << "a first start is no failure";
  const std::string data = dir / "unreadable";
  std::filesystem::create_directories(data + "/config.json");
  Stop();
  store = LoadStore(data);
  syncer = NewSyncer(store.get());
  Start({});
  const std::string page = Page();
  EXPECT_TRUE(contains(page, notice + "read " + data + "/config.json: ")) << page;
  EXPECT_TRUE(contains(page, "1. Connect this computer"));
}

// Catches requests that wait in line behind blocked ones: a fixed pool would
// hand every thread to the open folder dialogs and never answer the page.
TEST_F(PageTest, BlockedRequestsHoldOnlyTheirOwnConnection) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int waiting = 0;
  UIOptions opts;
  opts.pickFolder = [&] {
    std::unique_lock l(m);
    waiting++;
    cv.notify_all();
    cv.wait_for(l, 60s, [&] { return release; });
    return std::string();
  };
  Start(opts);

  constexpr int kBlocked = 24;
  std::vector<std::thread> dialogs;
  for (int i = 0; i < kBlocked; i++) {
    dialogs.emplace_back([this] { Post("/folder", {{"browse", "1"}}); });
  }
  {
    std::unique_lock l(m);
    EXPECT_TRUE(cv.wait_for(l, 60s, [&] { return waiting == kBlocked; })) << waiting << " dialogs open";
  }

  Answer a = Do(Get());
  EXPECT_EQ(a.status, 200);
  Answer now = Post("/now");
  EXPECT_EQ(now.status, 303);

  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  for (auto& t : dialogs) t.join();
}

// Catches a per-read limit in place of a limit on the whole header: this
// client sends a header line every 500 ms and would otherwise never be cut.
TEST_F(PageTest, SlowHeaderIsCutOffWhileOthersAreServed) {
  headerLimit = 2s;
  Start({});
  int fd = testutil::DialLoopback(port);
  ASSERT_GE(fd, 0);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(testutil::SendAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1:47321\r\n"));
  bool closed = false;
  int served = 0;
  int lines = 0;  // header lines sent before the cut was seen
  for (int i = 0; i < 20 && !closed; i++, lines++) {
    std::this_thread::sleep_for(500ms);
    if (Do(Get()).status == 200) served++;
    closed = !testutil::SendAll(fd, "X-Slow: " + std::to_string(i) + "\r\n");
    pollfd p{fd, POLLIN, 0};
    if (!closed && ::poll(&p, 1, 0) > 0) {
      char buf[512];
      closed = ::recv(fd, buf, sizeof buf, MSG_PEEK) >= 0;  // an answer or the end
    }
  }
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_TRUE(closed) << "the slow client was never cut off";
  EXPECT_GE(took, 2s);
  // A line every 500 ms or more slowly: the cut at 2 s comes well before the
  // tenth line (at 5 s or later); the default 10 s in its place would not.
  EXPECT_LT(lines, 10);
  EXPECT_GE(served, 3) << "other requests must be served meanwhile";
}

// Catches bytes of a second request lost with the first one's stream, or a
// rewritten method leaking into the next request: two requests sent in one
// piece on one connection get two answers.
TEST_F(PageTest, PipelinedRequestsOnOneConnection) {
  int fd = testutil::DialLoopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testutil::SendAll(fd,
                      "PROPFIND /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:47321\r\n\r\n"
                      "POST /now HTTP/1.1\r\nHost: 127.0.0.1:47321\r\nContent-Type: "
                      "application/x-www-form-urlencoded\r\nContent-Length: 34\r\n"
                      "Connection: close\r\n\r\nk=" + ui->pageKey()));
  std::string raw = testutil::ReadUntilClosed(fd);
  ::close(fd);
  auto second = raw.find("HTTP/1.1 ", 1);
  ASSERT_NE(second, std::string::npos) << raw;
  EXPECT_EQ(parseAnswer(raw.substr(0, second)).status, 404);
  Answer next = parseAnswer(raw.substr(second));
  EXPECT_EQ(next.status, 303);
  EXPECT_EQ(next.header("location"), "/");
  EXPECT_EQ(wakes.load(), 1);
}

// bytes as one chunk of a chunked body.
std::string chunked(std::string_view bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + std::string(bytes) + "\r\n";
}

// What came back on one connection given bytes, and whether the server
// closed it within quiet of its last byte.
struct RawResult {
  std::string raw;
  bool closed = false;
};
RawResult rawExchange(int port, const std::string& bytes, std::chrono::milliseconds quiet = 5s) {
  RawResult r;
  int fd = testutil::DialLoopback(port);
  if (fd < 0) return r;
  testutil::SendAll(fd, bytes);
  const auto start = std::chrono::steady_clock::now();
  r.raw = testutil::ReadUntilClosed(fd, quiet);
  r.closed = std::chrono::steady_clock::now() - start < quiet;
  ::close(fd);
  return r;
}

// Catches a body's framing trusted before anything is read: a length that is
// no number or too large must be answered at once (the library would wait
// for, or skip, that many bytes), and a request answered without its body
// read must end its connection (the body would be read as the next request).
TEST_F(PageTest, BodyFramingIsJudgedBeforeTheBodyIsRead) {
  const std::string key = ui->pageKey();
  const std::string head = "POST /now HTTP/1.1\r\nHost: 127.0.0.1:47321\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string inner = "POST /now HTTP/1.1\r\nHost: 127.0.0.1:47321\r\n"
                            "Content-Length: 34\r\n\r\nk=" + key;
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    int wakes;
  };
  const Case cases[] = {
      {"negative length", head + "Content-Length: -1\r\n\r\n", 400, 0},
      {"length 2^63", head + "Content-Length: 9223372036854775808\r\n\r\n", 413, 0},
      {"length past 2^64", head + "Content-Length: 184467440737095516160000\r\n\r\n", 413, 0},
      {"one byte over the limit", head + "Content-Length: 10485761\r\n\r\n", 413, 0},
      {"length with letters", head + "Content-Length: 12abc\r\n\r\n", 400, 0},
      {"two lengths", head + "Content-Length: 3\r\nContent-Length: 40\r\n\r\nk=1", 400, 0},
      {"unknown coding", head + "Transfer-Encoding: gzip\r\n\r\nk=1", 400, 0},
      {"chunked and a length",
       head + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400, 0},
      {"a foreign host's oversized length",
       "POST /pause HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 99999999999\r\n\r\n",
       413, 0},
      // The bodies here are whole posts with the key: served as requests of
      // their own, they would wake the loop.
      {"a get's body is no request",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1:47321\r\nContent-Length: " +
           std::to_string(inner.size()) + "\r\n\r\n" + inner,
       200, 0},
      {"a put's body is no request",
       "PUT / HTTP/1.1\r\nHost: 127.0.0.1:47321\r\nContent-Length: " +
           std::to_string(inner.size()) + "\r\n\r\n" + inner,
       405, 0},
      {"a chunked form is read",
       head + "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked("k=") +
           chunked(key) + "0\r\n\r\n",
       303, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wakes = 0;
    RawResult r = rawExchange(port, c.bytes);
    EXPECT_TRUE(r.closed) << "the connection was left open";
    EXPECT_EQ(parseAnswer(r.raw).status, c.status) << r.raw.substr(0, 300);
    EXPECT_EQ(r.raw.find("HTTP/1.1 ", 1), std::string::npos) << "more than one answer: " << r.raw;
    EXPECT_EQ(wakes.load(), c.wakes);
  }
}

// Catches a body read without a time limit: each of these posts stops
// sending part-way, and before, each held its thread and connection for ever
// (2,000 of them took the program to 2 GB). The header's limit also bounds
// the body: answered and closed soon after, the loop not woken.
TEST_F(PageTest, StalledBodyIsCutOffLikeAStalledHeader) {
  headerLimit = 1s;
  Start({});
  const std::string head = "POST /now HTTP/1.1\r\nHost: 127.0.0.1:47321\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\n";
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"two bytes of a declared 100", head + "Content-Length: 100\r\n\r\nk="},
      {"a chunk cut short", head + "Transfer-Encoding: chunked\r\n\r\n" + "40\r\nk="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wakes = 0;
    RawResult r = rawExchange(port, c.bytes, 20s);
    EXPECT_TRUE(r.closed) << "the stalled body held its connection";
    EXPECT_EQ(parseAnswer(r.raw).status, 400) << r.raw.substr(0, 300);
    EXPECT_EQ(wakes.load(), 0);
  }
}

// Catches connections served without bound: any local process could open
// thousands, each a thread of its own. Past the bound a connection is closed
// unanswered; the held ones keep their place, and once one of them ends the
// page is served again.
TEST_F(PageTest, ConnectionsPastTheBoundAreClosedUnserved) {
  maxConnections = 4;
  headerLimit = 60s;  // the held connections stay for the whole test
  Start({});
  std::vector<int> held;
  for (size_t i = 0; i < maxConnections; i++) {
    held.push_back(testutil::DialLoopback(port));
    ASSERT_GE(held.back(), 0);
  }
  // Accepted in order: this one comes after every held connection.
  RawResult refused = rawExchange(port, wire(Get()), 20s);
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.raw, "") << "served past the bound";

  ::close(held.back());
  held.pop_back();
  // The held connection's thread ends when it sees the close, a moment later.
  int status = 0;
  for (int i = 0; i < 2000 && status != 200; i++) {
    status = Do(Get()).status;
    if (status != 200) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, 200) << "a freed place was not taken";
  for (int fd : held) ::close(fd);
}

// Catches a body kept without limit, however it is framed: each sender goes
// on without end, and the server must stop reading near the 10 MiB limit,
// answer, and close (before, an endless chunked post with a foreign Host took
// the program to gigabytes).
TEST_F(PageTest, EndlessBodiesAreCutAtTheLimit) {
  const std::string chunk = chunked(std::string(0x1000, 'x'));
  struct Case {
    const char* name;
    std::string head;
    std::string repeated;  // sent again and again after head
    int status;
  };
  const Case cases[] = {
      {"chunks for a foreign host",
       "POST /pause HTTP/1.1\r\nHost: evil.example\r\nTransfer-Encoding: chunked\r\n\r\n", chunk,
       413},
      {"chunks of a form",
       "POST /now HTTP/1.1\r\nHost: 127.0.0.1:47321\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunk, 413},
      {"one multipart part",
       "POST /now HTTP/1.1\r\nHost: 127.0.0.1:47321\r\nContent-Type: multipart/form-data; "
       "boundary=XyZ\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked("--XyZ\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\n"),
       chunk, 413},
      // Framing that never ends is no body at all.
      {"a chunk-size line without end",
       "POST /now HTTP/1.1\r\nHost: 127.0.0.1:47321\r\nTransfer-Encoding: chunked\r\n\r\n",
       std::string(0x1000, '0'), 400},
      {"a multipart preamble without end",
       "POST /now HTTP/1.1\r\nHost: 127.0.0.1:47321\r\nContent-Type: multipart/form-data; "
       "boundary=XyZ\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunk, 400},
  };
  constexpr size_t kGiveUp = 64 << 20;  // far past the limit: the server kept reading
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = testutil::DialLoopback(port);
    ASSERT_GE(fd, 0);
    std::atomic<size_t> sent{0};
    std::thread sender([&] {
      if (!testutil::SendAll(fd, c.head)) return;
      while (sent.load() < kGiveUp && testutil::SendAll(fd, c.repeated)) sent += c.repeated.size();
    });
    std::string raw = testutil::ReadUntilClosed(fd, 10s);
    sender.join();
    ::close(fd);
    EXPECT_LT(sent.load(), size_t{24} << 20) << "the server read on past the limit";
    Answer a = parseAnswer(raw);
    EXPECT_EQ(a.status, c.status) << raw.substr(0, 300);
    EXPECT_EQ(a.header("connection"), "close");
    EXPECT_FALSE(a.has("exception_what"));
    EXPECT_EQ(wakes.load(), 0);
  }
}

// Catches the text of an exception in an answer: whatever fails inside a
// request (here the host name lookup, under a memory limit the body's
// allocation) is answered with a bare 500 and the connection ends.
TEST_F(PageTest, NoExceptionTextInAnAnswer) {
  struct Case {
    const char* name;
    std::function<std::string()> hostName;
  };
  const Case cases[] = {
      {"out of memory", []() -> std::string { throw std::bad_alloc(); }},
      {"a failure with a message",
       []() -> std::string { throw std::runtime_error("inner detail 7f3a"); }},
      {"not an exception class", []() -> std::string { throw 42; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UIOptions opts;
    opts.hostName = c.hostName;
    Start(opts);
    RawResult r = rawExchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:47321\r\n\r\n");
    Answer a = parseAnswer(r.raw);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, "internal error\n");
    EXPECT_TRUE(r.closed);
    for (const char* leak : {"EXCEPTION_WHAT", "bad_alloc", "inner detail", "UNKNOWN"}) {
      EXPECT_FALSE(contains(r.raw, leak)) << leak << " in " << r.raw;
    }
  }
}

// The same with the program's own limit of 10 s.
TEST_F(PageTest, DefaultHeaderLimitIsTenSeconds) {
  int fd = testutil::DialLoopback(port);
  ASSERT_GE(fd, 0);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(testutil::SendAll(fd, "GET / HTTP/1.1\r\n"));
  std::string got = testutil::ReadUntilClosed(fd);  // returns when the server closes
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 20s);
  EXPECT_FALSE(contains(got, "Quorvex")) << "no page for an unfinished request";
}

// ---------------------------------------------------------------- render

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// What the State row shows: the text between "<dd>" and "</dd>" on one line,
// after "<dt>State</dt>" and blanks.
std::string stateOf(const std::string& page) {
  const std::string_view row = "<dt>State</dt>";
  for (size_t at = page.find(row); at != std::string::npos; at = page.find(row, at + 1)) {
    size_t from = at + row.size();
    while (from < page.size() && isSpace(page[from])) from++;
    if (page.compare(from, 4, "<dd>") != 0) continue;
    from += 4;
    const size_t to = page.find("</dd>", from);
    if (to != std::string::npos && page.find('\n', from) >= to) return page.substr(from, to - from);
  }
  return "<no state row>";
}

// Catches rows and notices shown under the wrong conditions, figures in the
// wrong form, and a support contact taken from incomplete or unsafe data.
TEST_F(PageTest, Render) {
  struct Case {
    const char* name;
    std::function<void(Config&, SyncStatus&)> set;  // from an empty status in copy mode
    std::vector<std::string> has;
    std::vector<std::string> hasNot;
    std::string state;  // "" when not checked
  };
  const auto paired = [](Config& c) {
    c.Token = "tok";
    c.Business = "Tarin & Velo";
    c.Device = "Desk";
    c.Folder = "/srv/clients";
  };
  const Case cases[] = {
      {"not paired", [](Config&, SyncStatus&) {},
       {"1. Connect this computer", "name=\"name\" value=\"FRONTDESK-PC\"",
        "placeholder=\"ABCD-EFGH\" autocomplete=\"off\" required"},
       {"Connected to", "<h2>Status</h2>", "Disconnect"}, ""},
      {"paired without folder",
       [&](Config& c, SyncStatus&) {
         paired(c);
         c.Folder.clear();
       },
       {"Connected to Tarin &amp; Velo</h2>", "This computer: Desk",
        "2. Choose the folder with your customers' files"},
       {"<h2>Status</h2>", "1. Connect this computer"}, ""},
      {"starting", [&](Config& c, SyncStatus&) { paired(c); },
       {"Folder being sent", "value=\"/srv/clients\"", "<dd>starting…</dd>",
        "<b>Copy to Quorvex Storage</b>", "Files in Quorvex</dt>",
        "New and changed files go within a minute."},
       {"Live line", "Quorvex Storage:", "A newer Quorvex Sync"}, "<span class=\"ok\">Up to date</span>"},
      {"last run",
       [&](Config& c, SyncStatus& s) {
         paired(c);
         s.LastRun = std::chrono::system_clock::from_time_t(1772874300);  // 07 Mar 2026 09:05 UTC
         s.LastSent = 3;
         s.LastDeleted = 1;
       },
       {"<dd>07 Mar 09:05 (sent 3, removed 1)</dd>"}, {"starting…"}, ""},
      {"limit 0 hides storage and update",
       [&](Config& c, SyncStatus& s) {
         paired(c);
         s.Info.LimitGB = 0;
         s.Info.UsedBytes = 5000;
         s.Info.Latest = "2.0.0";
       },
       {}, {"Quorvex Storage:", "A newer Quorvex Sync"}, ""},
      {"storage, same version",
       [&](Config& c, SyncStatus& s) {
         paired(c);
         s.Info.LimitGB = 5;
         s.Info.UsedBytes = 1073741824;
         s.Info.Latest = "1.0.4";
       },
       {"Quorvex Storage: 1.0 GB of 5 GB used"}, {"A newer Quorvex Sync"}, ""},
      {"older version offered",
       [&](Config&, SyncStatus& s) {
         s.Info.LimitGB = 5;
         s.Info.Latest = "1.0.3";
       },
       {"A newer Quorvex Sync is ready. <a href=\"https://app.quorvex.example/download/"
        "QuorvexSync.exe\">Download it</a>, close this app (Task Manager → Quorvex Sync → End "
        "task) and open the new file. This computer stays connected."},
       {}, ""},
      {"office, live",
       [&](Config& c, SyncStatus& s) {
         paired(c);
         s.Mode = "office";
         s.Live = true;
         s.Served = 4;
       },
       {"<b>Files only in this office</b>", "<dt>Live line</dt>",
        "<span class=\"ok\">Connected</span> · sent on request: 4", "Files listed in Quorvex</dt>",
        "New and changed file names go within a minute. This window can be closed; Quorvex Sync "
        "keeps running and starts with Windows."},
       {"Copy to Quorvex Storage"}, ""},
      {"office, line down",
       [&](Config& c, SyncStatus& s) {
         paired(c);
         s.Mode = "office";
         s.LiveError = "no answer";
       },
       {"<span class=\"bad\">Not connected</span> <span class=\"muted\">(no answer)</span>"}, {},
       ""},
      {"mode other than office is copy",
       [&](Config& c, SyncStatus& s) {
         paired(c);
         s.Mode = "Office";
       },
       {"Copy to Quorvex Storage"}, {"Live line"}, ""},
      {"error and pause",
       [&](Config& c, SyncStatus& s) {
         paired(c);
         c.Paused = true;
         s.LastError = "Storage is full.";
         s.Pending = 3;
       },
       {"<div class=\"box err\">Storage is full.</div>", ">Resume</button>"}, {">Pause</button>"},
       "<span class=\"stopped\">Stopped</span>"},
      {"paused", [&](Config& c, SyncStatus&) { paired(c); c.Paused = true; }, {}, {}, "Paused"},
      {"sending",
       [&](Config& c, SyncStatus& s) {
         paired(c);
         s.Pending = 7;
       },
       {}, {}, "Sending… 7 left"},
      {"confirm",
       [&](Config& c, SyncStatus& s) {
         paired(c);
         s.NeedConfirm = 12;
       },
       {"<b>12 files are no longer in the folder.</b> If the folder was moved or a drive is "
        "unplugged, fix that first. Remove them from Quorvex too?",
        "action=\"/confirm\"", ">Yes, remove them</button>"},
       {}, ""},
      {"default help",
       [&](Config&, SyncStatus&) {},
       {"href=\"tel:+442079460321\">+44 20 7946 0321</a>",
        "href=\"mailto:help@quorvex.example\">help@quorvex.example</a>",
        "href=\"https://www.quorvex.example/help/quorvex-sync\"",
        ">www.quorvex.example</a> · <a href=\"https://www.quorvex.example/privacy\"",
        "href=\"https://app.quorvex.example/admin/\" target=\"_blank\" rel=\"noopener\">Open admin "
        "panel</a>",
        "Quorvex Sync 1.0.4 · Merrowin · updated 00:05:09"},
       {}, ""},
      {"phone without e-mail keeps the default",
       [&](Config&, SyncStatus& s) {
         s.Info.SupportPhone = "+1 555 0100";
         s.Info.SupportPhoneLink = "15550100";
         s.Info.SupportSite = "https://acme.example";
       },
       {"+44 20 7946 0321", "help@quorvex.example", "https://www.quorvex.example/help\""},
       {"+1 555 0100", "15550100", "acme"}, ""},
      {"http site keeps the default site",
       [&](Config&, SyncStatus& s) {
         s.Info.SupportPhone = "+1 555 0100";
         s.Info.SupportPhoneLink = "15550100";
         s.Info.SupportEmail = "desk@acme.example";
         s.Info.SupportSite = "http://acme.example";
       },
       {"href=\"tel:+15550100\">+1 555 0100</a>", "href=\"mailto:desk@acme.example\"",
        "href=\"https://www.quorvex.example/contact\""},
       {"acme.example/"}, ""},
      // Files left out for their size are told, not hidden behind "Up to
      // date"; one file reads as one, and the notice goes with the files.
      {"no file too large", [&](Config& c, SyncStatus&) { paired(c); }, {}, {"larger than 50 MB"},
       "<span class=\"ok\">Up to date</span>"},
      {"one file too large",
       [&](Config& c, SyncStatus& s) {
         paired(c);
         s.Large = {1, "C1/2024/Inv/<big>.pdf"};
       },
       {"1 file is larger than 50 MB and is not sent: C1/2024/Inv/&lt;big&gt;.pdf."}, {},
       "<span class=\"ok\">Up to date</span>"},
      {"several files too large",
       [&](Config& c, SyncStatus& s) {
         paired(c);
         s.Large = {3, "C1/2024/a.pdf"};
       },
       {"3 files are larger than 50 MB and are not sent, among them C1/2024/a.pdf."}, {}, ""},
      {"trailing slashes",
       [&](Config&, SyncStatus& s) {
         s.Info.SupportPhone = "+1 555 0100";
         s.Info.SupportEmail = "desk@acme.example";
         s.Info.SupportSite = "https://acme.example///";
       },
       {"href=\"https://acme.example/help\"", "href=\"https://acme.example\" target=\"_blank\" "
        "rel=\"noopener\">acme.example</a>", "href=\"tel:+\">+1 555 0100</a>"},
       {"example//"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      MutexLock l(store->mu);
      std::string server = store->Cfg.Server;
      store->Cfg = Config{};
      store->Cfg.Server = server;
    }
    Config cfg = Cfg();
    SyncStatus shown;
    shown.Mode = "copy";
    c.set(cfg, shown);
    syncer->TEST_SetStatus(shown);
    {
      MutexLock l(store->mu);
      store->Cfg = cfg;
    }
    std::string page = Page();
    for (auto& s : c.has) EXPECT_TRUE(contains(page, s)) << "missing: " << s;
    for (auto& s : c.hasNot) EXPECT_FALSE(contains(page, s)) << "unexpected: " << s;
    if (!c.state.empty()) {
      EXPECT_EQ(stateOf(page), c.state);
    }
    EXPECT_FALSE(contains(page, "<script")) << "the page carries no script";
  }
}

// Catches the update notice sending people to the Task Manager while the
// icon next to the clock is there (or to the icon while it is not), and the
// page's note on where the icon is shown without one.
TEST_F(PageTest, QuitTextFollowsTheIcon) {
  std::atomic<bool> shown{false};
  UIOptions opts;
  opts.trayShown = [&] { return shown.load(); };
  Start(std::move(opts));
  Pair();
  SetFolder("/srv/clients");
  SyncStatus s;
  s.Info.LimitGB = 5;
  s.Info.Latest = "1.0.9";
  syncer->TEST_SetStatus(s);
  const std::string viaIcon = "close this app (right-click the Quorvex Sync icon next to the clock, then Quit)";
  const std::string viaTaskManager = "close this app (Task Manager → Quorvex Sync → End task)";
  const std::string where = "starts with Windows. Its icon is next to the clock.";
  for (bool icon : {false, true, false}) {
    SCOPED_TRACE(icon ? "icon shown" : "no icon");
    shown = icon;
    const std::string page = Page();
    EXPECT_EQ(contains(page, viaIcon), icon);
    EXPECT_EQ(contains(page, viaTaskManager), !icon);
    EXPECT_EQ(contains(page, where), icon);
  }
}

// Catches the icon's Pause toggling instead of setting (a second click of
// "Pause syncing" would resume), a pause not saved, and a page action or
// icon command that does not signal the change the icon waits for.
TEST_F(PageTest, ActionsSharedWithTheIcon) {
  Pair();
  struct Step {
    const char* name;
    std::function<void()> act;
    bool paused;
    int wakes;
  };
  const Step steps[] = {
      {"icon: pause", [&] { ui->SetPaused(true); }, true, 1},
      {"icon: pause again", [&] { ui->SetPaused(true); }, true, 1},
      {"page: the pause button", [&] { EXPECT_EQ(Post("/pause").status, 303); }, false, 1},
      {"icon: resume while running", [&] { ui->SetPaused(false); }, false, 1},
      {"icon: check now", [&] { ui->CheckNow(); }, false, 1},
      {"page: disconnect", [&] { EXPECT_EQ(Post("/disconnect").status, 303); }, false, 0},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    const int wakesBefore = wakes.load();
    const uint64_t changes = syncer->Changes();
    st.act();
    EXPECT_EQ(Cfg().Paused, st.paused);
    EXPECT_EQ(wakes.load() - wakesBefore, st.wakes);
    EXPECT_GT(syncer->Changes(), changes) << "no change signalled";
  }
  EXPECT_NE(ReadFile(dir.path() + "/config.json").find("\"paused\": false"), std::string::npos);
}

TEST(HumanBytes, Examples) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 KB"},           {1, "1 KB"},
      {1024, "1 KB"},        {1025, "2 KB"},
      {1048575, "1024 KB"},  {1048576, "1.0 MB"},
      {1572864, "1.5 MB"},   {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"}, {int64_t{5} << 40, "5120.0 GB"},
  };
  for (auto& [n, want] : cases) {
    SCOPED_TRACE(n);
    EXPECT_EQ(humanBytes(n), want);
  }
}

// ---------------------------------------------------------------- hostile

// Every href and src on the page, with the attribute names of each tag, so
// that an injected attribute or scheme shows.
struct Markup {
  std::vector<std::string> urls;
  std::vector<std::string> attrNames;
};
// A tag is "<", letters, then attributes (blanks, a name of bytes other than
// blanks, "=" and ">", and an optional ="value"), blanks, an optional "/" and
// ">"; what does not read so is not taken for a tag.
Markup markupOf(const std::string& page) {
  Markup m;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  for (size_t at = page.find('<'); at != std::string::npos; at = page.find('<', at + 1)) {
    size_t i = at + 1;
    if (i >= page.size() || !letter(page[i])) continue;
    while (i < page.size() && letter(page[i])) i++;
    std::vector<std::pair<std::string, std::string>> attrs;
    bool ok = false;
    for (;;) {
      const size_t blanks = i;
      while (i < page.size() && isSpace(page[i])) i++;
      if (i < page.size() && page[i] == '>') {
        ok = true;
        break;
      }
      if (page.compare(i, 2, "/>") == 0) {
        ok = true;
        break;
      }
      const size_t name = i;
      while (i < page.size() && !isSpace(page[i]) && page[i] != '=' && page[i] != '>') i++;
      if (name == blanks || i == name) break;  // no blank before it, or no name
      std::string attrName = page.substr(name, i - name);
      std::string value;
      if (page.compare(i, 2, "=\"") == 0) {
        const size_t close = page.find('"', i + 2);
        if (close == std::string::npos) break;
        value = page.substr(i + 2, close - i - 2);
        i = close + 1;
      }
      attrs.emplace_back(std::move(attrName), std::move(value));
    }
    if (!ok) continue;
    for (const auto& [name, value] : attrs) {
      m.attrNames.push_back(name);
      if (name == "href" || name == "src") m.urls.push_back(value);
    }
  }
  return m;
}

// Catches any value from the service or the system that reaches the page
// unescaped, breaks out of an attribute, or becomes a script address.
TEST_F(PageTest, HostileValuesArriveEscapedAndInert) {
  const std::string evil = "<script>alert(1)</script>\"' onmouseover=\"alert(2)";
  dev::Scripted refuse;
  refuse.method = "POST";
  refuse.path = "/api/sync/pair";
  refuse.status = 400;
  refuse.error = evil;
  svc->Script(refuse);
  UIOptions opts;
  opts.hostName = [&] { return evil; };
  Start(opts);

  Answer a = Post("/pair", {{"code", "ABCDEFGH"}});
  ASSERT_EQ(a.status, 303);
  const std::string flashPage = Page();
  {
    MutexLock l(store->mu);
    store->Cfg.Token = "secret-token-3f9a";
    store->Cfg.Business = evil;
    store->Cfg.Device = evil;
    store->Cfg.Folder = evil;
  }
  SyncStatus hostile;
  hostile.Mode = "office";
  hostile.LastError = evil;
  hostile.LiveError = evil;
  hostile.Info.SupportPhone = evil;
  hostile.Info.SupportPhoneLink = "javascript:alert(3)\"";
  hostile.Info.SupportEmail = "x@y.example?bcc=all@z.example\" onclick=\"alert(4)";
  hostile.Info.SupportSite = "https://help.example/\"><script>alert(5)</script>";
  syncer->TEST_SetStatus(hostile);
  const std::string statusPage = Page();
  hostile.Info.SupportSite = "javascript:alert(6)//https://";
  syncer->TEST_SetStatus(hostile);
  const std::string schemePage = Page();

  for (const std::string* page : {&flashPage, &statusPage, &schemePage}) {
    EXPECT_FALSE(contains(*page, "<script")) << *page;
    EXPECT_FALSE(contains(*page, "secret-token-3f9a"));
    EXPECT_TRUE(contains(*page, "&lt;script&gt;alert(1)&lt;/script&gt;&quot;&apos; onmouseover=&quot;"));
    Markup m = markupOf(*page);
    for (auto& name : m.attrNames) {
      EXPECT_TRUE(name.find("on") != 0) << "an event attribute got in: " << name;
    }
    for (auto& url : m.urls) {
      SCOPED_TRACE(url);
      bool known = url.starts_with("https://") || url.starts_with("tel:+") ||
                   url.starts_with("mailto:") || url.starts_with("data:image/svg+xml,");
      EXPECT_TRUE(known);
      EXPECT_FALSE(contains(url, "javascript:"));
    }
  }
  EXPECT_EQ(flashOf(flashPage), "&lt;script&gt;alert(1)&lt;/script&gt;&quot;&apos; onmouseover=&quot;alert(2)");
  EXPECT_TRUE(contains(flashPage, "name=\"name\" value=\"&lt;script&gt;"));
  EXPECT_TRUE(contains(statusPage, "href=\"tel:+javascript%3Aalert%283%29%22\""));
  EXPECT_TRUE(contains(statusPage, "href=\"mailto:x@y.example%3Fbcc%3Dall@z.example%22%20onclick%3D%22alert%284%29\""));
  EXPECT_TRUE(contains(statusPage, "href=\"https://help.example/%22%3E%3Cscript%3Ealert%285%29%3C/script%3E/help\""));
  EXPECT_TRUE(contains(schemePage, "href=\"https://www.quorvex.example/help\""));
}

TEST(FormDecoding, URLEncoded) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const std::pair<const char*, Pairs> cases[] = {
      {"a=1&b=x+y%2Fz", {{"a", "1"}, {"b", "x y/z"}}},
      {"k=&k=2", {{"k", ""}, {"k", "2"}}},
      {"flag&=v", {{"flag", ""}, {"", "v"}}},
      {"bad=%zz&ok=1&cut=%4", {{"ok", "1"}}},
      {"semi=1;x=2&n=%E2%86%92", {{"n", "\xE2\x86\x92"}}},
  };
  for (auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseURLEncoded(text), want);
  }
}

}  // namespace
}  // namespace qv
