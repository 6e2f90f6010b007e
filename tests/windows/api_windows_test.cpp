// The service client on WinHTTP, under wine, against the Linux-built stand-in
// service (started by the CTest fixture tests/windows/api-service.sh, which
// writes its URLs to the folder named by QV_API_SERVICE_DIR): the cases shared
// with the Linux test, and what only the wire shows here — sending failures,
// gzip, connection reuse, TLS with the system's store, the proxy, a 50 MiB
// upload's memory, and a slow upload past the answer limit; and, through the
// program's import table, how an upload's body is handed to WinHTTP.
#include "win.h"

#include <psapi.h>
#include <winhttp.h>
#include <winsock2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api.h"
#include "fixture_file.h"
#include "import_slot.h"
#include "api_cases.h"
#include "json.h"
#include "proxy.h"

namespace qv {
namespace {

using apicases::HeaderOf;
using apicases::kUnreachable;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testutil::FixtureFile;
using testutil::ImportSlot;

nlohmann::json ParseOrNull(std::string_view body) {
  return nlohmann::json::parse(body, nullptr, false);
}

// The stand-in driven over its control API (through a client record of its
// own, without a token).
class ControlPeer : public apicases::ServicePeer {
 public:
  explicit ControlPeer(std::string url) : url_(std::move(url)), ctl_(NewAPI(url_, "")) {
    Post("/_control/reset", "{}");
    Post("/_control/throttle", R"({"bytes_per_second":0,"stall_after_bytes":-1})");
  }
  ~ControlPeer() override {
    Post("/_control/throttle", R"({"bytes_per_second":0,"stall_after_bytes":-1})");
  }

  std::string url() override { return url_; }
  std::string token() override { return FixtureFile("token"); }

  void Script(const dev::Scripted& a) override {
    nlohmann::json j = {{"method", a.method}, {"path", a.path}, {"status", a.status},
                        {"content_type", a.contentType},
                        {"delay_ms", a.delay.count()}, {"times", a.times}};
    if (!a.body.empty()) j["body"] = a.body;
    if (a.error) j["error"] = *a.error;
    if (a.code) j["code"] = *a.code;
    if (!a.headers.empty()) j["headers"] = a.headers;
    Post("/_control/script", j.dump());
  }
  void ScriptBase64(std::string_view path, std::string_view b64,
                    const std::map<std::string, std::string>& headers) {
    nlohmann::json j = {{"method", "GET"}, {"path", path}, {"body_base64", b64},
                        {"headers", headers}};
    Post("/_control/script", j.dump());
  }

  std::vector<dev::Received> Requests() override {
    std::vector<dev::Received> out;
    nlohmann::json list = Get("/_control/requests");
    if (!list.is_array()) return out;
    for (const auto& q : list) {
      dev::Received r;
      r.method = q.value("method", "");
      r.target = q.value("target", "");
      r.path = q.value("path", "");
      r.body = q.value("body", "");
      r.head = q.value("head", "");
      for (const auto& h : q["headers"]) r.headers.emplace_back(h[0], h[1]);
      out.push_back(std::move(r));
    }
    return out;
  }
  void ClearRequests() override { Send("DELETE", "/_control/requests", ""); }

  void Throttle(int64_t rate, int64_t stallAfter) {
    Post("/_control/throttle", nlohmann::json{{"bytes_per_second", rate},
                                               {"stall_after_bytes", stallAfter}}
                                   .dump());
  }
  nlohmann::json State() { return Get("/_control/state"); }

 private:
  void Post(std::string_view path, const std::string& body) { Send("POST", path, body); }
  void Send(std::string_view method, std::string_view path, const std::string& body) {
    Result<> r = ctl_->jsonCall(method, path, body, nullptr);
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().text());
  }
  nlohmann::json Get(std::string_view path) {
    nlohmann::json doc;
    Result<> r = ctl_->doPlain("GET", path, nullptr, "", [&](std::string_view body) -> Result<> {
      doc = ParseOrNull(body);
      return {};
    });
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().text());
    return doc;
  }

  std::string url_;
  std::shared_ptr<API> ctl_;
};

class WinApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string url = FixtureFile("plain.url");
    ASSERT_FALSE(url.empty()) << "no stand-in: QV_API_SERVICE_DIR is not set up by the fixture";
    peer_ = std::make_unique<ControlPeer>(url);
    api_ = NewAPI(url + "/", peer_->token());
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    dir_ = (std::filesystem::path(tmp) / ("qv-winapi-" + std::to_string(GetCurrentProcessId())))
               .string();
    std::filesystem::create_directories(dir_ + "/C1/2024");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Write(const std::string& rel, size_t size, char fill) {
    std::string p = dir_ + "/" + rel;
    std::ofstream out(p, std::ios::binary);
    std::string block(1 << 20, fill);
    for (size_t left = size; left > 0;) {
      size_t n = std::min(left, block.size());
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    return p;
  }

  std::unique_ptr<ControlPeer> peer_;
  std::shared_ptr<API> api_;
  std::string dir_;
};

TEST_F(WinApiTest, RequestFrameHeaders) { apicases::RequestFrameHeaders(*peer_); }

TEST_F(WinApiTest, HeaderValuesRefusedBeforeSending) {
  apicases::HeaderValuesRefusedBeforeSending(*peer_);
}

TEST_F(WinApiTest, AnswerClassification) { apicases::AnswerClassification(*peer_); }

TEST_F(WinApiTest, AnswerIsReadUpToOneMiB) { apicases::AnswerIsReadUpToOneMiB(*peer_); }

TEST_F(WinApiTest, RedirectKeepsTheTokenOnItsOwnOrigin) {
  apicases::RedirectKeepsTheTokenOnItsOwnOrigin(*peer_);
}

TEST_F(WinApiTest, RedirectMethodBodyAndChain) { apicases::RedirectMethodBodyAndChain(*peer_); }

// A port that refuses: bound, then closed again.
int ClosedPort() {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  closesocket(s);
  return ntohs(a.sin_port);
}

// Catches WinHTTP's codes leaking as they are, or a failure to connect taken
// for an answer: the texts and kinds are those of the Linux client.
TEST_F(WinApiTest, SendingFailures) {
  peer_->Script({.method = "GET", .path = "/api/sync/status", .delay = std::chrono::seconds(3)});
  struct Case {
    const char* name;
    std::shared_ptr<API> api;
    std::string text;  // what follows the prefix
    bool timeout;
  };
  const Case cases[] = {
      {"connection refused",
       NewAPI("http://127.0.0.1:" + std::to_string(ClosedPort()), "t"), "Failed to connect to ",
       false},
      {"time limit before the answer",
       NewAPI(peer_->url(), peer_->token(), std::chrono::milliseconds(300)),
       "Operation timed out after ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto began = std::chrono::steady_clock::now();
    auto r = c.api->Status();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), StartsWith(std::string(kUnreachable) + c.text));
    ASSERT_NE(r.error().inner(), nullptr);
    EXPECT_EQ(r.error().Is(ErrorKind::kTimeout), c.timeout);
    EXPECT_EQ(FindApiError(r.error()), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2500));
  }
}

TEST_F(WinApiTest, GzipAnswerIsDecoded) {
  // {"mode":"office","business":"Gz"}, gzip-compressed.
  peer_->ScriptBase64("/api/sync/status",
                      "H4sIAAAAAAACA6tWys1PSVWyUspPS8tMTlXSUUoqLc7MSy0uBoq5VynVAgB5PM54IQAAAA==",
                      {{"Content-Encoding", "gzip"}});
  auto st = api_->Status();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->Mode, "office");
  EXPECT_EQ(st->Business, "Gz");
}

// Catches a connection per call: 10,000 stubs would open 10,000. The
// answers carry a length: wine's WinHTTP (unlike Windows) drops the
// connection after a 204 without one, which is how the stand-in answers a
// stub, so the count would show wine's rule rather than ours.
TEST_F(WinApiTest, OneRecordReusesItsConnection) {
  Write("C1/2024/a.pdf", 3, 'a');
  peer_->Script({.method = "PUT", .path = "/api/sync/file", .status = 200, .body = "{}",
                 .times = 40});
  int64_t before = peer_->State().value("connections", int64_t{-1});
  for (int i = 0; i < 40; ++i) {
    auto r = api_->PutStub(dir_, "C1/2024/a.pdf");
    ASSERT_TRUE(r) << r.error().text();
  }
  // Wine keeps idle connections for the whole process, so the record may
  // also take over the one its control peer left.
  EXPECT_LE(api_->ConnectionsOpened(), 1);
  EXPECT_LE(peer_->State().value("connections", int64_t{-1}) - before, 1);
  EXPECT_EQ(peer_->Requests().size(), 40u);
}

size_t PeakWorkingSet() {
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof pmc;
  GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc);
  return pmc.PeakWorkingSetSize;
}
size_t WorkingSet() {
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof pmc;
  GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc);
  return pmc.WorkingSetSize;
}

// Catches an upload read into memory whole: 50 MiB streamed in pieces.
TEST_F(WinApiTest, LargeUploadIsStreamed) {
  constexpr size_t kSize = 50u << 20;
  Write("C1/2024/big.pdf", kSize, 'b');
  ASSERT_TRUE(api_->PutStub(dir_, "C1/2024/big.pdf"));  // the connection and its buffers
  size_t before = std::max(WorkingSet(), PeakWorkingSet());
  auto r = api_->Put(dir_, "C1/2024/big.pdf");
  ASSERT_TRUE(r) << r.error().text();
  size_t peak = PeakWorkingSet();
  EXPECT_LT(peak > before ? peak - before : 0, 8u << 20);
  auto files = peer_->State()["files"];
  EXPECT_EQ(files["C1/2024/big.pdf"].value("size", int64_t{0}), static_cast<int64_t>(kSize));
  EXPECT_EQ(files["C1/2024/big.pdf"].value("content_type", ""), "application/pdf");
}

// Catches the body's first piece, which leaves with the head as the send's
// optional data, being lost, sent twice or counted twice against the
// declared length: each upload arrives whole and in order, at the sizes
// around the 64 KiB piece.
TEST_F(WinApiTest, UploadArrivesWholeAroundThePieceSize) {
  constexpr size_t kPiece = 64 * 1024;
  const size_t sizes[] = {1, 1024, kPiece - 1, kPiece, kPiece + 1, 3 * kPiece + 5};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    // Letters that change with the offset and with the piece, so that a
    // piece repeated or out of place shows.
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + (i + i / kPiece) % 26);
    std::string rel = "C1/2024/p" + std::to_string(size) + ".pdf";
    std::ofstream(dir_ + "/" + rel, std::ios::binary) << content;
    peer_->ClearRequests();
    auto r = api_->Put(dir_, rel);
    ASSERT_TRUE(r) << r.error().text();
    auto reqs = peer_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(HeaderOf(reqs[0], "Content-Length"), std::to_string(size));
    EXPECT_TRUE(reqs[0].body == content) << "received " << reqs[0].body.size() << " bytes";
  }
}

// The body-carrying WinHTTP calls the transport makes on the thread that
// watches them, seen through the test program's import table and passed on to
// WinHTTP unchanged.
class BodyCalls {
 public:
  struct SendCall {
    bool hasOptional;  // a buffer was given
    DWORD optional, total;
  };
  BodyCalls()
      : send_("winhttp.dll", "WinHttpSendRequest", reinterpret_cast<void*>(&onSend)),
        write_("winhttp.dll", "WinHttpWriteData", reinterpret_cast<void*>(&onWrite)) {
    self_ = this;
  }
  ~BodyCalls() { self_ = nullptr; }
  bool found() const { return send_.found() && write_.found(); }

  // The calls made on this thread from here on, the earlier ones forgotten.
  void Watch() {
    sends.clear();
    writes.clear();
    thread_ = GetCurrentThreadId();
  }
  void Stop() { thread_ = 0; }

  std::vector<SendCall> sends;
  std::vector<DWORD> writes;  // the length of each WinHttpWriteData

 private:
  static bool watched() { return self_ != nullptr && self_->thread_ == GetCurrentThreadId(); }
  static BOOL WINAPI onSend(HINTERNET request, LPCWSTR headers, DWORD headersLength,
                            LPVOID optional, DWORD optionalLength, DWORD total,
                            DWORD_PTR context) {
    if (watched()) self_->sends.push_back({optional != nullptr, optionalLength, total});
    return reinterpret_cast<decltype(&WinHttpSendRequest)>(self_->send_.original())(
        request, headers, headersLength, optional, optionalLength, total, context);
  }
  static BOOL WINAPI onWrite(HINTERNET request, LPCVOID buffer, DWORD length, LPDWORD written) {
    if (watched()) self_->writes.push_back(length);
    return reinterpret_cast<decltype(&WinHttpWriteData)>(self_->write_.original())(
        request, buffer, length, written);
  }

  static inline BodyCalls* self_ = nullptr;
  std::atomic<DWORD> thread_ = 0;
  ImportSlot send_, write_;
};

// What the wire under wine cannot show (wine's WinHTTP writes the optional
// data as a write of its own): the body's first piece is handed to WinHTTP
// with the head, the rest in pieces after it.
TEST_F(WinApiTest, UploadBodyStartsInTheSend) {
  BodyCalls calls;
  ASSERT_TRUE(calls.found()) << "the test program does not import WinHttpSendRequest and "
                                "WinHttpWriteData by name";
  constexpr DWORD kPiece = 64 * 1024;
  struct Case {
    const char* name;
    DWORD size;
    DWORD optional;              // the send's optional data
    std::vector<DWORD> writes;   // after it
  };
  const Case cases[] = {
      // Catches a small body sent as a write after the head: with Nagle and a
      // delayed acknowledgement that costs about 40 ms per upload.
      {"1 KiB", 1024, 1024, {}},
      // Catches an empty write after a body that fits one piece exactly.
      {"one piece", kPiece, kPiece, {}},
      // Catches more than one piece read for the send (a large file read
      // whole) and the rest lost or repeated after it.
      {"one piece and a byte", kPiece + 1, kPiece, {1}},
      // Catches an empty body given a buffer or a write of nothing.
      {"empty", 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rel = std::string("C1/2024/send-") + std::to_string(c.size) + ".pdf";
    Write(rel, c.size, 'n');
    calls.Watch();
    auto r = api_->Put(dir_, rel);
    calls.Stop();
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(calls.sends.size(), 1u);
    EXPECT_EQ(calls.sends[0].hasOptional, c.optional > 0);
    EXPECT_EQ(calls.sends[0].optional, c.optional);
    EXPECT_EQ(calls.sends[0].total, c.size);
    EXPECT_EQ(calls.writes, c.writes);
  }
}

// Catches the answer limit cutting off an upload that keeps moving, and a
// stalled upload waiting past it (the same rules as on Linux).
TEST_F(WinApiTest, SlowUploadRunsPastTheAnswerLimitStalledOneTimesOut) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  Write("C1/2024/slow.pdf", 24u << 20, 's');
  peer_->Throttle(6 << 20, -1);
  auto began = Clock::now();
  auto moving = NewAPI(peer_->url(), peer_->token(), milliseconds(1500))->Put(dir_, "C1/2024/slow.pdf");
  EXPECT_TRUE(moving) << moving.error().text();
  EXPECT_GT(Clock::now() - began, milliseconds(2000));

  peer_->Throttle(6 << 20, 64 * 1024);
  http::TimeLimits limits{.answer = milliseconds(1500), .floorBytesPerSecond = 16 * 1024,
                          .window = milliseconds(500)};
  began = Clock::now();
  auto stalled = NewAPI(peer_->url(), peer_->token(), limits)->Put(dir_, "C1/2024/slow.pdf");
  ASSERT_FALSE(stalled);
  EXPECT_THAT(stalled.error().text(), StartsWith(std::string(kUnreachable)));
  EXPECT_THAT(stalled.error().text(), HasSubstr("timed out"));
  EXPECT_TRUE(stalled.error().Is(ErrorKind::kTimeout));
  EXPECT_LT(Clock::now() - began, milliseconds(3500));
}

// TLS on "localhost": the test CA is in this prefix's machine ROOT store (put
// there by the fixture's helper; the program never adds a root), the other
// CA is in no store.
TEST_F(WinApiTest, TlsTrustsTheSystemStoreOnly) {
  for (const char* name : {"tls.url", "untrusted.url"}) {
    std::string url = FixtureFile(name);
    ASSERT_FALSE(url.empty()) << name;
    // The certificates name localhost, not 127.0.0.1.
    size_t host = url.find("127.0.0.1");
    ASSERT_NE(host, std::string::npos);
    url.replace(host, 9, "localhost");
    SCOPED_TRACE(url);
    auto st = NewAPI(url, peer_->token())->Status();
    if (std::string_view(name) == "tls.url") {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().text(),
                  StartsWith(std::string(kUnreachable) + "SSL certificate problem: "));
    }
  }
}

// The user's Windows proxy settings in the form Internet Options stores
// them (HKCU ... Internet Settings\Connections, DefaultConnectionSettings),
// which is what WinHTTP reads them from; removed again when it goes.
class SystemProxySettings {
 public:
  static constexpr DWORD kDirect = 1, kFixed = 2, kScript = 4;
  static constexpr const wchar_t* kKey =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  SystemProxySettings(DWORD flags, const std::string& proxy, const std::string& bypass,
                      const std::string& script) {
    std::string blob;
    auto dword = [&](DWORD v) { blob.append(reinterpret_cast<const char*>(&v), 4); };
    auto text = [&](const std::string& t) {
      dword(static_cast<DWORD>(t.size()));
      blob += t;
    };
    dword(0x46);  // the format's version
    dword(++counter_);
    dword(flags);
    text(proxy);
    text(bypass);
    text(script);
    blob.append(32, '\0');
    HKEY key;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, L"DefaultConnectionSettings", 0, REG_BINARY,
                             reinterpret_cast<const BYTE*>(blob.data()),
                             static_cast<DWORD>(blob.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  ~SystemProxySettings() { RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"DefaultConnectionSettings"); }

 private:
  static inline DWORD counter_ = 0;
};

// Catches the proxy decision going wrong on either side: the environment's
// variables first, else the user's Windows settings (a fixed proxy and its
// bypass list, a PAC script). A request through tinyproxy carries its Via
// header. The cases share the wine prefix's settings, so they are one test.
TEST_F(WinApiTest, ProxyFromEnvironmentElseWindowsSettings) {
  std::string name = FixtureFile("loopback.name");
  if (name.empty()) GTEST_SKIP() << "no host name other than localhost resolves to loopback";
  std::string proxyUrl = FixtureFile("proxy.url");
  ASSERT_FALSE(proxyUrl.empty());
  std::string proxy = proxyUrl.substr(std::string("http://").size());
  std::string port = peer_->url().substr(peer_->url().rfind(':') + 1);
  std::string target = "http://" + name + ":" + port;
  std::string pac = peer_->url() + "/proxy.pac";
  peer_->Script({.method = "GET", .path = "/proxy.pac",
                 .body = "function FindProxyForURL(url, host) { return \"PROXY " + proxy + "\"; }",
                 .contentType = "application/x-ns-proxy-autoconfig", .times = -1});

  using S = SystemProxySettings;
  struct Case {
    const char* name;
    std::string env;  // HTTP_PROXY
    DWORD flags;      // 0: no Windows settings
    std::string fixed, bypass, script;
    bool viaProxy;
  };
  const Case cases[] = {
      {"environment", proxyUrl, 0, "", "", "", true},
      {"nothing set", "", 0, "", "", "", false},
      {"Windows fixed proxy", "", S::kDirect | S::kFixed, proxy, "", "", true},
      {"Windows bypass list", "", S::kDirect | S::kFixed, proxy, "*.example;" + name, "", false},
      {"Windows PAC script", "", S::kDirect | S::kScript, "", "", pac, true},
      {"environment before Windows", proxyUrl, S::kDirect | S::kFixed, "127.0.0.1:1", "", "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SystemProxySettings> settings;
    if (c.flags != 0) settings.emplace(c.flags, c.fixed, c.bypass, c.script);
    _putenv_s("HTTP_PROXY", c.env.c_str());
    auto api = NewAPI(target, peer_->token());
    // The decision the live line takes from the same place.
    std::string chosen = ProxyForUrl(target + "/");
    _putenv_s("HTTP_PROXY", "");
    peer_->ClearRequests();
    auto st = api->Status();
    ASSERT_TRUE(st) << st.error().text();
    std::vector<dev::Received> reqs;
    for (const auto& r : peer_->Requests()) {
      if (r.path == "/api/sync/status") reqs.push_back(r);
    }
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(HeaderOf(reqs[0], "Via").value_or("").find("tinyproxy") != std::string::npos,
              c.viaProxy);
    EXPECT_EQ(HeaderOf(reqs[0], "User-Agent"), "QuorvexSync/1.0.4");
    EXPECT_EQ(chosen.empty(), !c.viaProxy) << chosen;
  }
}

}  // namespace
}  // namespace qv
