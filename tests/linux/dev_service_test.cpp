// The stand-in service itself, as other areas' tests rely on it: pairing
// codes, the control API over HTTP, stopping with connections open, and the
// hook through which the live line is served.
#include "peers/dev_service.h"

#include <thread>

#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api.h"
#include "ascii.h"
#include "json.h"
#include "peers/dev_service_live.h"
#include "raw_http.h"

namespace qv::dev {
namespace {

using ::testing::HasSubstr;

struct Answer {
  int64_t status;  // 200 for any success
  std::string body;
  std::string code;
};

// A call with a JSON body through the service client (no token for control
// calls).
Answer Call(const API& api, std::string_view method, std::string_view path,
            std::string_view body = "") {
  std::string got;
  MemoryBody b(body);
  Result<> r = api.doHeaders(method, path, body.empty() ? nullptr : &b, -1,
                             {{"Content-Type", body.empty() ? "" : "application/json"}},
                             [&](std::string_view s) -> Result<> {
                               got = s;
                               return {};
                             });
  if (r) return {200, got, ""};
  const ApiError* e = FindApiError(r.error());
  return {e ? e->Status : -1, r.error().text(), e ? e->Code : ""};
}

nlohmann::json Json(const Answer& a) { return json::Parse(a.body).value_or(nlohmann::json()); }

class DevServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = DevService::Start({});
    ASSERT_TRUE(svc_);
    control_ = NewAPI(svc_->url(), "");
  }
  std::unique_ptr<DevService> svc_;
  std::shared_ptr<API> control_;
};

// Catches codes that work twice, never expire or refuse the forms typed.
TEST_F(DevServiceTest, PairingCodes) {
  auto pair = [&](const std::string& code) { return NewAPI(svc_->url(), "")->Pair(code, "PC"); };
  std::string code = svc_->NewPairCode();
  ASSERT_EQ(code.size(), 8u);
  std::string typed = code.substr(0, 4) + "-" + code.substr(4);
  typed = ToLowerAscii(typed);
  auto first = pair(typed);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(pair(code)) << "a code works once";

  std::string late = svc_->NewPairCode();
  svc_->AdvanceClock(std::chrono::minutes(15));
  auto expired = pair(late);
  ASSERT_FALSE(expired);
  EXPECT_EQ(FindApiError(expired.error())->Code, "bad_code");

  std::string fresh = svc_->NewPairCode();
  svc_->AdvanceClock(std::chrono::minutes(14));
  EXPECT_TRUE(pair(fresh));
}

TEST_F(DevServiceTest, ControlApiOverHttp) {
  Answer a = Call(*control_, "POST", "/_control/device", R"({"name":"Desk","token":"tk-1"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Json(a)["token"], "tk-1");
  auto api = NewAPI(svc_->url(), "tk-1");

  a = Call(*control_, "POST", "/_control/pair-code");
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(NewAPI(svc_->url(), "")->Pair(Json(a)["code"].get<std::string>(), "Other"));

  // Status fields, with keys left out.
  ASSERT_EQ(Call(*control_, "POST", "/_control/status",
                 R"({"mode":"office","extensions":null,"limit_gb":0,"latest":"1.1.0"})")
                .status,
            200);
  Answer st = Call(*api, "GET", "/api/sync/status");
  ASSERT_EQ(st.status, 200);
  EXPECT_EQ(Json(st)["mode"], "office");
  EXPECT_FALSE(Json(st).contains("extensions"));
  EXPECT_EQ(Json(st)["device"], "Desk");
  EXPECT_EQ(Json(st)["latest"], "1.1.0");

  // A scripted answer is used once, then the business answers again.
  ASSERT_EQ(Call(*control_, "POST", "/_control/script",
                 R"({"method":"GET","path":"/api/sync/status","status":503,"error":"Down.","code":"maint"})")
                .status,
            200);
  Answer down = Call(*api, "GET", "/api/sync/status");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, "Down.");
  EXPECT_EQ(down.code, "maint");
  EXPECT_EQ(Call(*api, "GET", "/api/sync/status").status, 200);

  // Storage full refuses uploads and stubs, not removals.
  ASSERT_EQ(Call(*control_, "POST", "/_control/storage-full", R"({"full":true})").status, 200);
  Answer full = Call(*api, "PUT", "/api/sync/file?path=a%2Fb.pdf", "x");
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(full.code, "storage_full");
  ASSERT_EQ(Call(*control_, "POST", "/_control/storage-full", R"({"full":false})").status, 200);
  EXPECT_EQ(Call(*api, "PUT", "/api/sync/file?path=a%2Fb.pdf", "xyz").status, 200);

  Answer state = Call(*control_, "GET", "/_control/state");
  ASSERT_EQ(state.status, 200);
  EXPECT_EQ(Json(state)["files"]["a/b.pdf"]["size"], 3);

  // What was received, with exact headers and the body in base64 as well.
  Answer reqs = Call(*control_, "GET", "/_control/requests");
  ASSERT_EQ(reqs.status, 200);
  nlohmann::json list = Json(reqs);
  ASSERT_TRUE(list.is_array());
  const nlohmann::json& put = list.back();
  EXPECT_EQ(put["method"], "PUT");
  EXPECT_EQ(put["target"], "/api/sync/file?path=a%2Fb.pdf");
  EXPECT_EQ(put["query"]["path"], "a/b.pdf");
  EXPECT_EQ(put["body"], "xyz");
  EXPECT_EQ(put["body_base64"], "eHl6");
  EXPECT_THAT(put["headers"].dump(), HasSubstr(R"(["Authorization","Bearer tk-1"])"));

  // Revoked devices get 401 with the code the sync pass acts on.
  ASSERT_EQ(Call(*control_, "POST", "/_control/revoke", R"({"token":"tk-1"})").status, 200);
  Answer revoked = Call(*api, "GET", "/api/sync/status");
  EXPECT_EQ(revoked.status, 401);
  EXPECT_EQ(revoked.code, "revoked");

  EXPECT_EQ(Call(*control_, "POST", "/_control/reset").status, 200);
  EXPECT_TRUE(svc_->Requests().empty());
  EXPECT_TRUE(svc_->Files().empty());
  EXPECT_EQ(Call(*control_, "GET", "/_control/nothing").status, 404);
}

// Catches a Stop that waits for a client's idle connection or a long delay.
TEST_F(DevServiceTest, StopsWithConnectionsOpen) {
  std::string token = svc_->AddDevice("PC");
  auto api = NewAPI(svc_->url(), token);
  ASSERT_TRUE(api->Status());  // leaves an idle keep-alive connection
  svc_->Script({.method = "GET", .path = "/api/sync/status", .delay = std::chrono::minutes(10)});
  std::jthread waiting([&] { EXPECT_FALSE(NewAPI(svc_->url(), token)->Status()); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (svc_->Requests().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(svc_->Requests().size(), 2u);
  svc_->Stop();
}

// Catches the stand-in's figure of a body that came with its head being
// wrong either way: a request written at once has its whole body counted
// with the head; one whose body is written only after the stand-in has read
// the head (held there) has none, and its wait counted from the head's end.
TEST_F(DevServiceTest, BodyWithHeadIsCountedPerRequest) {
  std::string token = svc_->AddDevice("PC");
  const std::string body(1024, 'b');
  const std::string head = "PUT /api/sync/file?path=C1%2F2024%2Fa.pdf HTTP/1.1\r\nHost: x\r\n"
                           "Authorization: Bearer " + token +
                           "\r\nContent-Length: 1024\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    bool apart;  // the body written once the head has been read
    int64_t withHead;
  };
  const Case cases[] = {{"one write", false, 1024}, {"body after the head was read", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->ClearRequests();
    int fd = testutil::DialLoopback(svc_->port());
    ASSERT_GE(fd, 0);
    if (c.apart) {
      svc_->HoldBody("PUT", "/api/sync/file");
      ASSERT_TRUE(testutil::SendAll(fd, head));
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (svc_->Held() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      ASSERT_EQ(svc_->Held(), 1);
      ASSERT_TRUE(testutil::SendAll(fd, body));
      svc_->ReleaseHeld();
    } else {
      ASSERT_TRUE(testutil::SendAll(fd, head + body));
    }
    EXPECT_THAT(testutil::ReadUntilClosed(fd), ::testing::StartsWith("HTTP/1.1 204"));
    ::close(fd);
    auto reqs = svc_->RequestsTo("/api/sync/file");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, body);
    EXPECT_EQ(reqs[0].bodyWithHead, c.withHead);
  }
}

// A hook that accepts the WebSocket and echoes one text message with the
// device token, as the live line's own hook will build on.
class EchoHook : public LiveHook {
 public:
  void Serve(PlainStream& stream, boost::beast::flat_buffer& buffer, UpgradeRequest req,
             const std::string& token) override {
    namespace ws = boost::beast::websocket;
    ws::stream<PlainStream&> line(stream);
    boost::beast::error_code ec;
    line.accept(req, ec);
    if (ec) return;
    line.read(buffer, ec);
    if (ec) return;
    std::string msg = boost::beast::buffers_to_string(buffer.data()) + " " + token;
    line.write(boost::asio::buffer(msg), ec);
    line.close(ws::close_code::normal, ec);
  }
  void Serve(TlsStream&, boost::beast::flat_buffer&, UpgradeRequest, const std::string&) override {}
  std::pair<int, std::string> Control(std::string_view method, std::string_view target,
                                      std::string_view) override {
    return {200, "{\"seen\":\"" + std::string(method) + " " + std::string(target) + "\"}"};
  }
};

TEST_F(DevServiceTest, LiveHookTakesTheUpgrade) {
  namespace beast = boost::beast;
  namespace ws = beast::websocket;
  std::string token = svc_->AddDevice("PC");
  auto connect = [&](const std::string& bearer, beast::error_code& ec) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket sock(ioc);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), svc_->port()});
    ws::stream<boost::asio::ip::tcp::socket> line(std::move(sock));
    line.set_option(ws::stream_base::decorator([&](ws::request_type& r) {
      if (!bearer.empty()) r.set(beast::http::field::authorization, "Bearer " + bearer);
    }));
    line.handshake("127.0.0.1", "/api/sync/live", ec);
    if (ec) return std::string();
    line.write(boost::asio::buffer(std::string("hello")), ec);
    beast::flat_buffer buf;
    line.read(buf, ec);
    return beast::buffers_to_string(buf.data());
  };

  beast::error_code ec;
  connect(token, ec);
  EXPECT_TRUE(ec) << "no hook: the upgrade is refused";

  svc_->SetLiveHook(std::make_shared<EchoHook>());
  ec = {};
  EXPECT_EQ(connect(token, ec), "hello " + token);
  EXPECT_FALSE(ec) << ec.message();
  ec = {};
  connect("wrong", ec);
  EXPECT_TRUE(ec) << "a wrong token is refused before the hook";

  Answer a = Call(*control_, "POST", "/_control/live/request", "{}");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(Json(a)["seen"], "POST /_control/live/request");
  auto live = svc_->RequestsTo("/api/sync/live");
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(live[1].header("Authorization"), "Bearer " + token);
}

}  // namespace
}  // namespace qv::dev
