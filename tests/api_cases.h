// The service client's cases that hold for every transport, run by the Linux
// test (stand-in in the same process) and the Windows test under wine
// (stand-in as a Linux process, driven over its control API): the request
// frame, the classification of answers, and header values refused before
// anything is sent. Each test program supplies a ServicePeer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api.h"
#include "ascii.h"
#include "json.h"
#include "peers/dev_service.h"

namespace qv::apicases {

// Begins the error text when no usable answer came. The cases below use it to tell such a failure
// from an answer that arrived but could not be decoded, whose text must not begin with it.
inline constexpr std::string_view kUnreachable = "no internet or Quorvex could not be reached: ";

// The stand-in as a test drives it.
class ServicePeer {
 public:
  virtual ~ServicePeer() = default;
  virtual std::string url() = 0;    // "http://127.0.0.1:PORT"
  virtual std::string token() = 0;  // of a paired device
  // Sets the answer for a method and path. The cases set times to 2 where they ask twice, and to
  // -1 where the answer must never run out.
  virtual void Script(const dev::Scripted& answer) = 0;
  // The cases count on the order of arrival and on seeing nothing from before the last
  // ClearRequests.
  virtual std::vector<dev::Received> Requests() = 0;
  virtual void ClearRequests() = 0;
};

// The first header of that name (any case), or nullopt.
inline std::optional<std::string> HeaderOf(const dev::Received& r, std::string_view name) {
  // A header sent with an empty value gives "", not nullopt, so a test can tell an empty entry
  // from a missing one.
  for (const auto& [k, v] : r.headers) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return std::nullopt;
}

// How many header fields of that name a request carried.
inline int CountHeader(const dev::Received& r, std::string_view name) {
  // HeaderOf stops at the first match and cannot show a duplicate; this count can.
  int n = 0;
  for (const auto& [k, v] : r.headers) n += EqualFoldAscii(k, name) ? 1 : 0;
  return n;
}

// Catches a frame that leaks the caller's headers past its own, sends empty
// entries, adds an Authorization header without a token, or asks for
// 100-continue.
inline void RequestFrameHeaders(ServicePeer& peer) {
  using ::testing::HasSubstr;
  using ::testing::StartsWith;
  // In the three expectations nullopt means that the header must be absent from the request, not
  // merely empty.
  struct Case {
    const char* name;
    std::string token;
    Headers headers;
    std::optional<std::string> authorization;
    std::optional<std::string> contentType;
    std::optional<std::string> custom;
  };
  const Case cases[] = {
      {"no token, no Authorization", "", {}, std::nullopt, std::nullopt, std::nullopt},
      {"token as stored", "tok en/+=", {}, "Bearer tok en/+=", std::nullopt, std::nullopt},
      {"empty value is not sent", "t", {{"Content-Type", ""}, {"X-Custom", ""}}, "Bearer t",
       std::nullopt, std::nullopt},
      {"caller headers are sent", "t", {{"Content-Type", "text/x-a"}, {"X-Custom", "v 1"}},
       "Bearer t", "text/x-a", "v 1"},
      {"caller's frame headers are replaced",
       "t",
       {{"user-agent", "curl/1"}, {"AUTHORIZATION", "Basic x"}, {"x-app-version", "9"}},
       "Bearer t",
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer.ClearRequests();
    peer.Script({.method = "GET", .path = "/api/sync/x", .status = 204});
    // The token is fixed when the client is made, so every case makes its own.
    auto api = NewAPI(peer.url(), c.token);
    // The length is -1 for a request without a body; the PUT at the end passes 0 instead, with a
    // null body too, and must then declare that length.
    Result<> sent = api->doHeaders("GET", "/api/sync/x", nullptr, -1, c.headers, nullptr);
    ASSERT_TRUE(sent) << sent.error().text();
    auto reqs = peer.Requests();
    // Guards front() below. A failed ASSERT leaves the whole function, so the cases after it do
    // not run.
    ASSERT_EQ(reqs.size(), 1u);
    const dev::Received& r = reqs.front();
    EXPECT_EQ(HeaderOf(r, "Authorization"), c.authorization);
    // Together with the line above this catches a second Authorization field behind a correct
    // first one, as in the case where the caller passes "AUTHORIZATION" beside the client's token.
    EXPECT_EQ(CountHeader(r, "Authorization"), c.authorization ? 1 : 0);
    EXPECT_EQ(HeaderOf(r, "Content-Type"), c.contentType);
    EXPECT_EQ(HeaderOf(r, "X-Custom"), c.custom);
    EXPECT_EQ(HeaderOf(r, "User-Agent"), "QuorvexSync/1.0.4");
    EXPECT_EQ(CountHeader(r, "User-Agent"), 1);
    EXPECT_EQ(HeaderOf(r, "X-App-Version"), "1.0.4");
    EXPECT_EQ(CountHeader(r, "X-App-Version"), 1);
    EXPECT_EQ(CountHeader(r, "Expect"), 0);
    // value_or turns a missing header into "", which fails the match instead of reading an empty
    // optional.
    EXPECT_THAT(HeaderOf(r, "Accept-Encoding").value_or(""), HasSubstr("gzip"));
    EXPECT_THAT(r.head, StartsWith("GET /api/sync/x HTTP/1.1\r\n"));
  }
  // An empty PUT still declares its length.
  peer.ClearRequests();
  peer.Script({.method = "PUT", .path = "/api/sync/x", .status = 204});
  ASSERT_TRUE(NewAPI(peer.url(), "t")->doHeaders("PUT", "/api/sync/x", nullptr, 0, {}, nullptr));
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(HeaderOf(reqs[0], "Content-Length"), "0");
}

// Catches a value that would start a header of its own (or cut one short)
// reaching the wire, from the token or from a caller's entry.
inline void HeaderValuesRefusedBeforeSending(ServicePeer& peer) {
  using ::testing::HasSubstr;
  struct Case {
    const char* name;
    std::string token;
    // Empty: the case sends no X-Custom, and the token is the bad value. The NUL case gives its
    // length, 3, because a plain literal would end at the NUL and leave a harmless "v".
    std::string custom;
  };
  const Case cases[] = {
      {"CR LF in the token", "t\r\nX-Injected: 1", ""},
      {"LF alone in the token", "t\nX-Injected: 1", ""},
      {"CR alone in a caller's value", "t", "v\rX-Injected: 1"},
      {"NUL in a caller's value", "t", std::string("v\0w", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer.ClearRequests();
    auto api = NewAPI(peer.url(), c.token);
    Headers h;
    if (!c.custom.empty()) h["X-Custom"] = c.custom;
    // No answer is scripted, since the call must fail before it reaches the peer.
    auto r = api->doHeaders("GET", "/api/sync/status", nullptr, -1, h, nullptr);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr("invalid header"));
    // The error text alone would not prove that nothing was sent; the peer's empty list does.
    EXPECT_TRUE(peer.Requests().empty());
  }
}

// Catches a wrong split between success and failure, a message that carries
// status or code, and a decoder run on failed answers.
inline void AnswerClassification(ServicePeer& peer) {
  using ::testing::Not;
  using ::testing::StartsWith;
  // kJsonError is a success status whose body the decoder refused, so the error holds no ApiError.
  // kApi is any status from 300 up, reported as an ApiError whatever its body holds.
  enum Want { kOk, kJsonError, kApi };
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string contentType;
    bool withOut;
    Want want;
    // Expected both as the ApiError's Msg and as the whole error text. Where the body gives no
    // usable "error" string it is built from the status, as in "Quorvex answered 502".
    std::string msg;   // kApi
    std::string code;  // kApi
  };
  const std::string html = "<!doctype html><html><body><h1>Bad gateway</h1></body></html>";
  // 299 and 300 stand on either side of the line between success and failure. The body "<html>"
  // with status 200 is a success only because no decoder is passed; the empty body shows the same
  // difference in two cases.
  const Case cases[] = {
      {"299 is success", 299, "", "", false, kOk, "", ""},
      {"empty success body without out", 200, "", "", false, kOk, "", ""},
      {"empty success body with out", 200, "", "", true, kJsonError, "", ""},
      {"success body not looked at without out", 200, "<html>", "text/html", false, kOk, "", ""},
      {"wrong-typed member", 200, R"({"limit_gb":1.5})", "application/json", true, kJsonError, "",
       ""},
      {"text where a list is due", 200, R"({"extensions":"pdf"})", "application/json", true,
       kJsonError, "", ""},
      {"300 without message", 300, "", "", false, kApi, "Quorvex answered 300", ""},
      {"HTML error page", 502, html, "text/html", true, kApi, "Quorvex answered 502", ""},
      {"code only", 409, R"({"code":"storage_full"})", "application/json", false, kApi,
       "Quorvex answered 409", "storage_full"},
      {"message is the whole text", 403,
       R"({"error":"This computer was disconnected.","code":"revoked"})", "application/json",
       true, kApi, "This computer was disconnected.", "revoked"},
      {"wrong-typed error member", 500, R"({"error":7,"code":"x"})", "application/json", false,
       kApi, "Quorvex answered 500", "x"},
  };
  auto api = NewAPI(peer.url(), peer.token());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer.Script({.method = "GET", .path = "/api/sync/status", .status = c.status, .body = c.body,
                 .contentType = c.contentType});
    int decoded = 0;
    // Left empty unless withOut is set; an empty decoder means that the caller does not want the
    // body.
    Decoder out;
    if (c.withOut) {
      // Captures decoded by reference, which holds because both live in the loop body until after
      // the call.
      out = [&](std::string_view body) -> Result<> {
        ++decoded;
        auto doc = json::Parse(body);
        if (!doc) return Fail(doc.error());
        json::ObjectReader rd(*doc);
        int64_t limit = 0;
        std::vector<std::string> exts;
        rd.Int("limit_gb", limit);
        rd.StringList("extensions", exts);
        // The reads above are not checked one by one; the reader keeps the failure until here. A
        // limit_gb of 1.5 is no integer, and "pdf" is no list.
        if (!rd.ok()) return Fail(rd.error());
        return {};
      };
    }
    Result<> r = api->doPlain("GET", "/api/sync/status", nullptr, "", out);
    // The decoder must run exactly once on a success and not at all on a failure: 200 with out
    // gives 1, 502 with out gives 0.
    EXPECT_EQ(decoded, c.withOut && c.status < 300 ? 1 : 0);
    switch (c.want) {
      case kOk:
        EXPECT_TRUE(r) << r.error().text();
        break;
      case kJsonError:
        ASSERT_FALSE(r);
        EXPECT_EQ(FindApiError(r.error()), nullptr);
        EXPECT_THAT(r.error().text(), Not(StartsWith(std::string(kUnreachable))));
        break;
      case kApi: {
        ASSERT_FALSE(r);
        const ApiError* e = FindApiError(r.error());
        // ASSERT, not EXPECT: the lines below read through e.
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->Status, c.status);
        EXPECT_EQ(e->Msg, c.msg);
        EXPECT_EQ(e->Code, c.code);
        EXPECT_EQ(r.error().text(), c.msg);
        break;
      }
    }
  }
}

// Catches reading past the limit (memory) and an off-by-one at the limit.
inline void AnswerIsReadUpToOneMiB(ServicePeer& peer) {
  using ::testing::Not;
  using ::testing::StartsWith;
  auto api = NewAPI(peer.url(), peer.token());
  // Builds valid JSON of exactly n bytes: the opening takes 13, the closing 2 and the filler n -
  // 15. n must be at least 15, or the unsigned subtraction wraps.
  auto jsonOfSize = [](size_t n) {
    std::string s = R"({"business":")";
    s.append(n - s.size() - 2, 'x');
    s += "\"}";
    return s;
  };
  struct Case {
    const char* name;
    size_t size;
    bool decodes;
  };
  // One byte over is enough to fail: the cut takes the closing brace, and what is left no longer
  // parses.
  const Case cases[] = {
      {"exactly the limit", kAnswerReadLimit, true},
      {"one byte over", kAnswerReadLimit + 1, false},
      {"twice the limit", 2 * kAnswerReadLimit, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = jsonOfSize(c.size);
    // Two answers, one for the call with a decoder and one for the call without at the end of the
    // loop.
    peer.Script({.method = "GET", .path = "/api/sync/status", .body = body, .times = 2});
    size_t seen = 0;
    Result<> r = api->doPlain("GET", "/api/sync/status", nullptr, "", [&](std::string_view b) -> Result<> {
      seen = b.size();
      EXPECT_EQ(b, std::string_view(body).substr(0, kAnswerReadLimit));
      auto doc = json::Parse(b);
      return doc ? Result<>() : Fail(doc.error());
    });
    // The same for all three sizes: the decoder gets the whole body at the limit and exactly its
    // first kAnswerReadLimit bytes beyond it.
    EXPECT_EQ(seen, kAnswerReadLimit);
    EXPECT_EQ(bool(r), c.decodes);
    if (!r) {
      // A cut answer counts as a body that could not be decoded, neither as a refusal by the
      // service nor as a failed connection.
      EXPECT_EQ(FindApiError(r.error()), nullptr);
      EXPECT_THAT(r.error().text(), Not(StartsWith(std::string(kUnreachable))));
    }
    // Without a reader the cut answer is a plain success.
    EXPECT_TRUE(api->doPlain("GET", "/api/sync/status", nullptr, "", nullptr));
  }
}

// Catches the device's token following a redirect to another origin (a
// transport that replays every request header on the new host), and a token
// dropped on a redirect that stays with the service.
inline void RedirectKeepsTheTokenOnItsOwnOrigin(ServicePeer& peer) {
  const std::string base = peer.url();  // "http://127.0.0.1:PORT"
  std::string other = base;
  other.replace(other.find("127.0.0.1"), 9, "localhost");
  peer.Script({.method = "GET", .path = "/probe", .status = 200, .body = "{}"});
  // Tries the second name first, without a token. Where localhost leads elsewhere the redirects
  // could not arrive, and the skip leaves the whole function.
  if (Result<> probe = NewAPI(other, "")->doPlain("GET", "/probe", nullptr, "", nullptr); !probe) {
    GTEST_SKIP() << "localhost does not reach the stand-in here: " << probe.error().text();
  }
  struct Case {
    const char* name;
    int status;
    std::string location;
    std::string host;  // the Host header the redirected request carries
    bool keepsToken;
  };
  const std::string port = base.substr(base.rfind(':') + 1);
  // The last case names no scheme, so the client must take it from the first request and still see
  // that the host differs.
  const Case cases[] = {
      {"302 to a path on the same origin", 302, "/api/sync/landing", "127.0.0.1:" + port, true},
      {"307 to the same origin in full", 307, base + "/api/sync/landing", "127.0.0.1:" + port,
       true},
      {"301 to another host", 301, other + "/api/sync/landing", "localhost:" + port, false},
      {"302 to another host", 302, other + "/api/sync/landing?x=1", "localhost:" + port, false},
      {"307 to another host", 307, other + "/api/sync/landing", "localhost:" + port, false},
      {"308 to another host", 308, other + "/api/sync/landing", "localhost:" + port, false},
      {"302 to another host without a scheme", 302, "//localhost:" + port + "/api/sync/landing",
       "localhost:" + port, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer.ClearRequests();
    peer.Script({.method = "GET", .path = "/api/sync/moved", .status = c.status,
                 .contentType = "", .headers = {{"Location", c.location}}});
    peer.Script({.method = "GET", .path = "/api/sync/landing", .status = 200, .body = "{}"});
    Result<> r = NewAPI(base, "t")->doPlain("GET", "/api/sync/moved", nullptr, "", nullptr);
    ASSERT_TRUE(r) << r.error().text();
    auto reqs = peer.Requests();
    // One request for the redirect and one for its target; the client follows by itself, and r is
    // the result of the second.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/api/sync/moved");
    EXPECT_EQ(HeaderOf(reqs[0], "Authorization"), "Bearer t");
    EXPECT_EQ(reqs[1].method, "GET");
    // Holds for the case with "?x=1" too, so the peer reports the path without its query.
    EXPECT_EQ(reqs[1].path, "/api/sync/landing");
    EXPECT_EQ(HeaderOf(reqs[1], "Host"), c.host);
    EXPECT_EQ(HeaderOf(reqs[1], "Authorization"),
              c.keepsToken ? std::optional<std::string>("Bearer t") : std::nullopt);
    // Only the token stays behind at another origin; the client's own version header goes along.
    EXPECT_EQ(HeaderOf(reqs[1], "X-App-Version"), "1.0.4");
  }
}

// Catches a redirect that replays a POST's body to the place a 303 names (or
// drops the body a 307 or 308 must send again), a chain of redirects
// followed without end, and a token that leaves the origin once and comes
// back with a redirect to the service.
inline void RedirectMethodBodyAndChain(ServicePeer& peer) {
  using ::testing::HasSubstr;
  using ::testing::StartsWith;
  const std::string base = peer.url();
  const std::string body = R"({"x":1})";
  struct Case {
    const char* name;
    const char* method;
    int status;
    const char* wantMethod;
    bool keepsBody;
  };
  // A 303 turns a PUT into a GET, while a 301 leaves it a PUT. The 302 turns a POST into a GET,
  // whereas 307 and 308 keep method and body whatever they are.
  const Case cases[] = {
      {"303 of a POST asks for a GET", "POST", 303, "GET", false},
      {"302 of a POST goes on as GET", "POST", 302, "GET", false},
      {"303 of a PUT asks for a GET", "PUT", 303, "GET", false},
      {"307 keeps the POST and its body", "POST", 307, "POST", true},
      {"308 keeps the PUT and its body", "PUT", 308, "PUT", true},
      {"301 keeps a PUT and its body", "PUT", 301, "PUT", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer.ClearRequests();
    peer.Script({.method = c.method, .path = "/api/sync/moved", .status = c.status,
                 .contentType = "", .headers = {{"Location", "/api/sync/landing"}}});
    // Scripted under the method the second request should have.
    peer.Script({.method = c.wantMethod, .path = "/api/sync/landing", .status = 200, .body = "{}"});
    Result<> r = NewAPI(base, "t")->jsonCall(c.method, "/api/sync/moved", body, nullptr);
    ASSERT_TRUE(r) << r.error().text();
    auto reqs = peer.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].body, body);
    EXPECT_EQ(reqs[1].method, c.wantMethod);
    EXPECT_EQ(reqs[1].path, "/api/sync/landing");
    // Checks both directions: a GET must arrive with an empty body, and a repeated POST or PUT
    // with the same bytes as the first.
    EXPECT_EQ(reqs[1].body, c.keepsBody ? body : "");
    EXPECT_EQ(HeaderOf(reqs[1], "Authorization"), "Bearer t");
  }

  {
    SCOPED_TRACE("a redirect to itself ends after ten");
    peer.ClearRequests();
    // The answer must not run out, or the chain would end for lack of a script and not at the
    // client's own limit.
    peer.Script({.method = "GET", .path = "/api/sync/loop", .status = 302, .contentType = "",
                 .headers = {{"Location", "/api/sync/loop"}}, .times = -1});
    Result<> r = NewAPI(base, "t")->doPlain("GET", "/api/sync/loop", nullptr, "", nullptr);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), StartsWith(std::string(kUnreachable)));
    EXPECT_THAT(r.error().text(), HasSubstr("Maximum (10) redirects followed"));
    // The first request and the ten redirects followed make 11; the redirect in the eleventh
    // answer is not followed.
    EXPECT_EQ(peer.Requests().size(), 11u);
  }

  std::string other = base;
  // The second name is set up only here because a skip leaves the function: the cases above need
  // one host and run in any event.
  other.replace(other.find("127.0.0.1"), 9, "localhost");
  peer.Script({.method = "GET", .path = "/probe", .status = 200, .body = "{}"});
  if (Result<> probe = NewAPI(other, "")->doPlain("GET", "/probe", nullptr, "", nullptr); !probe) {
    GTEST_SKIP() << "localhost does not reach the stand-in here: " << probe.error().text();
  }
  {
    SCOPED_TRACE("a token that left the origin does not come back");
    peer.ClearRequests();
    peer.Script({.method = "GET", .path = "/api/sync/moved", .status = 302, .contentType = "",
                 .headers = {{"Location", other + "/api/sync/away"}}});
    peer.Script({.method = "GET", .path = "/api/sync/away", .status = 302, .contentType = "",
                 .headers = {{"Location", base + "/api/sync/landing"}}});
    peer.Script({.method = "GET", .path = "/api/sync/landing", .status = 200, .body = "{}"});
    Result<> r = NewAPI(base, "t")->doPlain("GET", "/api/sync/moved", nullptr, "", nullptr);
    ASSERT_TRUE(r) << r.error().text();
    auto reqs = peer.Requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(HeaderOf(reqs[0], "Authorization"), "Bearer t");
    EXPECT_EQ(HeaderOf(reqs[1], "Authorization"), std::nullopt);
    EXPECT_EQ(reqs[2].path, "/api/sync/landing");
    // Same host and port as the first request, yet no token: once dropped it stays off for the
    // rest of the chain. Judging each hop only by its own target would send it again here.
    EXPECT_EQ(HeaderOf(reqs[2], "Authorization"), std::nullopt);
  }
}

}  // namespace qv::apicases
