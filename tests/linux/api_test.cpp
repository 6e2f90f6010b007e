// The service client against the stand-in service on loopback: what goes out
// on the wire (exact headers and bytes) and how each kind of answer becomes a
// result.
#include "api.h"

#include "content_type.h"
#include "platform_fs.h"
#include "json.h"

#include <stdlib.h>
#include <unistd.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <cstdio>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_cases.h"
#include "peers/dev_service.h"
#include "peers/test_certs.h"
#include "test_util.h"

namespace qv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using apicases::kUnreachable;

// A temporary directory that also writes files below itself.
class TempDir : public testutil::TempDir {
 public:
  TempDir() : testutil::TempDir("qv-api") {}
  // Writes content to rel (made of "/"-separated parts) below the directory.
  std::string Write(const std::string& rel, std::string_view content) const {
    // Missing parent directories are made first, so a test can name a deep path such as
    // "C1/2024/a.pdf" in an empty directory. Directories left by an earlier call are no error, and
    // the full path comes back for tests that open the file themselves.
    std::filesystem::path p = std::filesystem::path(path()) / rel;
    std::filesystem::create_directories(p.parent_path());
    testutil::WriteFile(p.string(), content);
    return p.string();
  }
};

// The stand-in in this process, for the cases shared with the Windows test.
class InProcessPeer : public apicases::ServicePeer {
 public:
  // Borrowed from the fixture, which owns the service. SetUp must fill this in before a shared
  // case runs, because the methods below dereference it without a check.
  dev::DevService* svc = nullptr;
  std::string tok;
  std::string url() override { return svc->url(); }
  std::string token() override { return tok; }
  void Script(const dev::Scripted& a) override { svc->Script(a); }
  std::vector<dev::Received> Requests() override { return svc->Requests(); }
  void ClearRequests() override { svc->ClearRequests(); }
};

// Gives each test its own running service with one registered device, a client that holds that
// device's token, and an empty directory. No recorded request or scripted answer carries over from
// one test to the next.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    svc_ = dev::DevService::Start({}, &err);
    // A fatal failure in SetUp makes the framework skip the test body, so the tests can use svc_
    // without checking it again.
    ASSERT_TRUE(svc_) << err;
    token_ = svc_->AddDevice("Front desk");
    // The added slash makes the tests run with an address that has to be trimmed first. If it
    // stayed, request targets would begin with "//" and the exact comparisons below would fail.
    api_ = NewAPI(svc_->url() + "/", token_);
    peer_.svc = svc_.get();
    peer_.tok = token_;
  }

  // The only request received so far.
  dev::Received Only() {
    auto reqs = svc_->Requests();
    // A fatal assertion cannot be used in a function that returns a value, so a wrong count is
    // recorded and the test goes on. With no request at all an empty record is returned, since
    // front() on an empty vector is undefined.
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? dev::Received{} : reqs.front();
  }

  // Members are destroyed in reverse order, so the fixture lets go of its client and of the peer's
  // borrowed pointer before the service itself goes away.
  std::unique_ptr<dev::DevService> svc_;
  std::string token_;
  std::shared_ptr<API> api_;
  InProcessPeer peer_;
  TempDir dir_;
};

TEST_F(ApiTest, NewAPIRemovesEveryTrailingSlash) {
  EXPECT_EQ(NewAPI("https://q.example/base///", "")->Server, "https://q.example/base");
  EXPECT_EQ(api_->Server, svc_->url());
}

TEST_F(ApiTest, RequestFrameHeaders) { apicases::RequestFrameHeaders(peer_); }

TEST_F(ApiTest, HeaderValuesRefusedBeforeSending) {
  apicases::HeaderValuesRefusedBeforeSending(peer_);
}

TEST_F(ApiTest, AnswerClassification) { apicases::AnswerClassification(peer_); }

TEST_F(ApiTest, AnswerIsReadUpToOneMiB) { apicases::AnswerIsReadUpToOneMiB(peer_); }

TEST_F(ApiTest, RedirectKeepsTheTokenOnItsOwnOrigin) {
  apicases::RedirectKeepsTheTokenOnItsOwnOrigin(peer_);
}

TEST_F(ApiTest, RedirectMethodBodyAndChain) { apicases::RedirectMethodBodyAndChain(peer_); }

TEST_F(ApiTest, GzipAnswerIsDecoded) {
  std::string plain = R"({"mode":"office","business":"Gz"})";
  // Room for the whole compressed answer: the text is 33 bytes, so one deflate call with Z_FINISH
  // can complete and return Z_STREAM_END. A much longer text would need a larger buffer or a loop.
  std::string gz(256, '\0');
  z_stream zs{};
  // 15 is the largest window size, and adding 16 makes zlib write a gzip header and trailer
  // instead of its own wrapper, which is what the Content-Encoding header below announces.
  ASSERT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(plain.data());
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(gz.data());
  zs.avail_out = static_cast<uInt>(gz.size());
  ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Cuts the unused rest of the 256 bytes, which would otherwise be sent as zero bytes after the
  // end of the gzip stream.
  gz.resize(zs.total_out);
  deflateEnd(&zs);
  svc_->Script({.method = "GET", .path = "/api/sync/status", .body = gz,
                .headers = {{"Content-Encoding", "gzip"}}});
  auto st = api_->Status();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->Mode, "office");
  EXPECT_EQ(st->Business, "Gz");
}

// Catches failures to connect reported as service answers, or without the
// prefix, or with the client's error lost.
TEST_F(ApiTest, SendingFailures) {
  std::string deadUrl;
  {
    auto dead = dev::DevService::Start({});
    ASSERT_TRUE(dead);
    // The address has to be copied out while the service still runs, because the object is
    // destroyed at the end of this block.
    deadUrl = dead->url();
  }  // stopped: its port now refuses
  // The answer is held back for 3 s, ten times the 300 ms that the second client allows. The first
  // case goes to the dead address, so it does not use up this scripted answer.
  svc_->Script({.method = "GET", .path = "/api/sync/status", .delay = std::chrono::seconds(3)});
  struct Case {
    const char* name;
    std::shared_ptr<API> api;
    bool timeout;  // of the time-out kind, which callers may tell apart
  };
  const Case cases[] = {
      {"connection refused", NewAPI(deadUrl, "t"), false},
      {"time limit before the answer", NewAPI(svc_->url(), token_, std::chrono::milliseconds(300)),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.api->Status();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), StartsWith(std::string(kUnreachable)));
    ASSERT_NE(r.error().inner(), nullptr);
    EXPECT_FALSE(r.error().inner()->text().empty());
    // The outer text is exactly the prefix followed by the inner text, so a user sees the cause
    // and a caller can still reach the client's own error through inner().
    EXPECT_EQ(r.error().text(), std::string(kUnreachable) + r.error().inner()->text());
    EXPECT_EQ(r.error().Is(ErrorKind::kTimeout), c.timeout);
    // A failure to reach the service must not look like an answer from it: callers that search for
    // an ApiError to read its Status have to find none here.
    EXPECT_EQ(FindApiError(r.error()), nullptr);
  }
}

// Catches the answer limit cutting off an upload that keeps moving (one big
// file on a slow line would then fail every pass for ever), and an upload
// that stalls, or an answer that never comes after the body, waiting past it.
TEST_F(ApiTest, SlowUploadRunsPastTheAnswerLimitStalledOneTimesOut) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  // Big enough that the sender's socket buffers (up to 4 MiB) hold a small
  // part of it: about 4 s at 6 MiB/s against a limit of 1.5 s.
  const std::string content(24 << 20, 'u');
  dir_.Write("C1/2024/big.pdf", content);
  svc_->SetUploadThrottle(6 << 20);
  auto began = Clock::now();
  auto moving = NewAPI(svc_->url(), token_, milliseconds(1500))->Put(dir_.path(), "C1/2024/big.pdf");
  auto took = Clock::now() - began;
  ASSERT_TRUE(moving) << moving.error().text();
  // Shows that the upload really outlasted the 1.5 s limit. Without this check the success above
  // would prove nothing on a run where the throttle had no effect.
  EXPECT_GT(took, milliseconds(2000));
  EXPECT_EQ(svc_->Files()["C1/2024/big.pdf"].content, content);

  http::TimeLimits limits{.answer = milliseconds(1500), .floorBytesPerSecond = 16 * 1024,
                          .window = milliseconds(500)};
  struct Case {
    const char* name;
    int64_t stallAfter;           // -1: the body is read in full
    milliseconds answerDelay;     // of the service after the body
  };
  const Case cases[] = {
      {"no byte moves after the first 64 KiB", 64 * 1024, milliseconds(0)},
      {"the answer does not come after the body", -1, milliseconds(4000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stalling case gets 6 MiB/s and stops after 65536 bytes. The other case passes a rate of
    // 0, because at 6 MiB/s the 24 MiB would take about 4 s by themselves and overrun the 3.5 s
    // bound checked below.
    svc_->SetUploadThrottle(c.stallAfter >= 0 ? 6 << 20 : 0, c.stallAfter);
    if (c.answerDelay.count() > 0) {
      svc_->Script({.method = "PUT", .path = "/api/sync/file", .status = 204,
                    .delay = c.answerDelay});
    }
    began = Clock::now();
    auto r = NewAPI(svc_->url(), token_, limits)->Put(dir_.path(), "C1/2024/big.pdf");
    took = Clock::now() - began;
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), StartsWith(std::string(kUnreachable)));
    EXPECT_THAT(r.error().text(), HasSubstr("timed out"));
    EXPECT_TRUE(r.error().Is(ErrorKind::kTimeout));
    // The bound lies below the 4 s answer delay, so the second case cannot pass by simply waiting
    // for the late answer.
    EXPECT_LT(took, milliseconds(3500));
  }
}

// The bracket of the IPv6 address is never closed, so the address cannot be parsed. That is a
// mistake in the setting, and the prefix for an unreachable service would send the user looking at
// the network instead.
TEST_F(ApiTest, ServerThatIsNoUrlFailsWithoutPrefix) {
  auto r = NewAPI("http://[::1", "t")->Status();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), Not(StartsWith(std::string(kUnreachable))));
}

TEST_F(ApiTest, PutSendsTheFileUnderItsEscapedPath) {
  // The name holds the characters that query escaping has to change: "/" becomes %2F, a space
  // becomes "+", "&" becomes %26 and the two UTF-8 bytes of the accented letter become %C3%A9. An
  // unescaped "&" would end the path parameter early.
  const std::string rel = "C1001_Tarin_Velo/2024/Invoices/Invoice 7 & \xC3\xA9.pdf";
  const std::string content = "%PDF-1.7\n\x00\x01 binary \xff";
  dir_.Write(rel, content);
  ASSERT_TRUE(api_->Put(dir_.path(), rel));
  dev::Received r = Only();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target,
            "/api/sync/file?path=C1001_Tarin_Velo%2F2024%2FInvoices%2FInvoice+7+%26+%C3%A9.pdf");
  EXPECT_EQ(r.body, content);
  // Together with the missing Transfer-Encoding this shows that the length is declared up front
  // and the body is not sent in chunks.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(r.header("Transfer-Encoding"), std::nullopt);
  EXPECT_EQ(r.header("Content-Type"), "application/pdf");
  // The service files the upload under the original name, so the escaped path decodes back to the
  // same bytes. A missing entry makes at() throw, which fails the test.
  EXPECT_EQ(svc_->Files().at(rel).content, content);
}

// Catches a case-sensitive lookup and a missing fallback.
TEST_F(ApiTest, PutContentTypeByExtension) {
  // The last two names have no extension. In "C1001/2024.d/README" the dot belongs to a directory,
  // so a search for the last dot in the whole path would wrongly yield ".d/README".
  const std::pair<std::string, std::string> cases[] = {
      {"C1001/2024/Scan.PDF", "application/pdf"},
      {"C1001/2024/photo.JPEG", "image/jpeg"},
      {"C1001/2024/p.webp", "image/webp"},
      {"C1001/2024/data.qvxnothing", "application/octet-stream"},
      {"C1001/2024/README", "application/octet-stream"},
      {"C1001/2024.d/README", "application/octet-stream"},
  };
  for (const auto& [rel, want] : cases) {
    SCOPED_TRACE(rel);
    svc_->ClearRequests();
    dir_.Write(rel, "x");
    ASSERT_TRUE(api_->Put(dir_.path(), rel));
    EXPECT_EQ(Only().header("Content-Type"), want);
  }
}

// Catches a later, lower-weighted glob replacing the first one, patterns that
// are not plain extensions taken in, and mime.types overriding the globs.
TEST(ContentTypes, SystemTablesAreReadInOrder) {
  // Both parsers fill this one table, and an entry that is already there stays. ".pdf" therefore
  // keeps application/pdf from the line of weight 50 and ignores the line of weight 40. Keys keep
  // their case here, so ".C" and ".c" are two entries.
  ContentTypeTable t;
  parseMimeGlobs(
      "# generated\n"
      "80:text/html:*.html\n"
      "50:application/pdf:*.pdf\n"
      "40:application/x-other-pdf:*.pdf\n"
      "50:text/x-c++src:*.C:cs\n"
      "50:text/x-csrc:*.c\n"
      "40:application/x-backup:*~\n"
      "40:text/x-chdr:*.[ch]\n"
      "40:application/x-core:core\n"
      "not a glob line\n",
      t);
  // Runs second on the same table, so its "pdf" line changes nothing. Several tabs or spaces count
  // as one separator, a type without extensions adds no entry, and text after "#" is dropped, or
  // the words of the comment would become extensions.
  parseMimeTypes(
      "# comment\n"
      "application/x-pdf-too\tpdf\n"
      "application/vnd.ms-excel\t\txls xlb  xlt\n"
      "application/x-nothing\n"
      "text/plain txt # a comment\n",
      t);
  const ContentTypeTable want = {
      {".html", "text/html"},
      {".pdf", "application/pdf"},
      {".C", "text/x-c++src"},
      {".c", "text/x-csrc"},
      {".xls", "application/vnd.ms-excel"},
      {".xlb", "application/vnd.ms-excel"},
      {".xlt", "application/vnd.ms-excel"},
      {".txt", "text/plain"},
  };
  EXPECT_EQ(t, want);
}

// On this system (shared-mime-info and media-types installed by setup) the
// registered types come before the built-in ones.
TEST(ContentTypes, RegisteredTypesTakePrecedence) {
  // "none." ends in a dot and so has an empty extension, which must fall back like a name with no
  // dot. In "a/b.c/none" the dot is in the directory part.
  const std::pair<std::string, std::string> cases[] = {
      {"a/b/Letter.DOCX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"a/b/notes.txt", "text/plain; charset=utf-8"},
      {"a/b/app.js", "application/javascript"},
      {"a/b/scan.pdf", "application/pdf"},
      {"a/b/none.", "application/octet-stream"},
      {"a/b.c/none", "application/octet-stream"},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(contentTypeFor(name), want);
  }
  // The built-in type for ".js" differs from the registered one expected above, and that is what
  // makes the "app.js" case show which source won. If the two were equal, the case would pass in
  // either order.
  EXPECT_EQ(builtinContentTypes().at(".js"), "text/javascript; charset=utf-8");
}

TEST_F(ApiTest, LocalFileErrorsSendNothing) {
  struct Case {
    const char* name;
    std::function<Result<>()> call;
    const char* prefix;
  };
  // The messages are expected to name the full local path, not the relative one passed in. The
  // prefixes also tell the two calls apart: Put fails when opening the file, PutStub when asking
  // for its size.
  const std::string gone = dir_.path() + "/C1/2024/gone.pdf";
  const Case cases[] = {
      {"Put", [&] { return api_->Put(dir_.path(), "C1/2024/gone.pdf"); }, "open "},
      {"PutStub", [&] { return api_->PutStub(dir_.path(), "C1/2024/gone.pdf"); }, "stat "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<> r = c.call();
    ASSERT_FALSE(r);
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
    // The system's own wording after the colon is left open.
    EXPECT_EQ(r.error().text().rfind(std::string(c.prefix) + gone + ": ", 0), 0u)
        << r.error().text();
  }
  EXPECT_TRUE(svc_->Requests().empty());
}

TEST_F(ApiTest, PutStubSendsTheSizeAndNoBody) {
  // The empty file shows that the size header is sent even when its value is "0". With 1234 bytes
  // the header says "1234" while Content-Length stays "0", so the size cannot be confused with the
  // length of the body.
  const std::pair<std::string, size_t> cases[] = {{"C1/2024/empty.pdf", 0},
                                                   {"C1/2024/some.pdf", 1234}};
  for (const auto& [rel, size] : cases) {
    SCOPED_TRACE(rel);
    svc_->ClearRequests();
    dir_.Write(rel, std::string(size, 'z'));
    ASSERT_TRUE(api_->PutStub(dir_.path(), rel));
    dev::Received r = Only();
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.header("X-Quorvex-Stub"), std::to_string(size));
    EXPECT_EQ(r.header("Content-Length"), "0");
    EXPECT_EQ(r.header("Content-Type"), std::nullopt);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(svc_->Stubs().at(rel), static_cast<int64_t>(size));
  }
}

TEST_F(ApiTest, PutFetchedSendsTheFileAgainstTheRequestId) {
  std::string local = dir_.Write("C1/2024/a.pdf", "fetched bytes");
  Result<fs::InputFile> file = fs::InputFile::Open(local);
  ASSERT_TRUE(file);
  char skip[4];
  ASSERT_TRUE(file->Read(skip, sizeof skip));  // the upload starts at the first byte all the same
  ASSERT_TRUE(api_->PutFetched("r 1/\"x\"", *file));
  dev::Received r = Only();
  EXPECT_EQ(r.target, "/api/sync/fetched?rid=r+1%2F%22x%22");
  // The type stays general although the local file is called a.pdf: this call is given an open
  // file and a request id, and the type does not follow from the name.
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  // The read above consumed four bytes. An upload that went on from there would have sent "hed
  // bytes".
  EXPECT_EQ(r.body, "fetched bytes");
  EXPECT_EQ(svc_->Fetched().at("r 1/\"x\"").content, "fetched bytes");
}

// Catches a body that delivers another length than declared going out as a
// short or padded request that the service would take as complete, and such
// a local failure reported as the network's.
TEST_F(ApiTest, BodyOfAnotherLengthThanDeclaredFails) {
  struct Case {
    const char* name;
    std::string bytes;
    int64_t declared;
  };
  const Case cases[] = {{"shorter", "abc", 5}, {"longer", "abcdefg", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBody body(c.bytes);
    // Calling doSized directly lets the test declare a length that differs from the body, without
    // having to change a file in the middle of an upload. The body is new for each case, so both
    // start at its first byte.
    Result<> r = api_->doSized("PUT", "/api/sync/file?path=a%2Fb.pdf", &body, c.declared,
                               "application/pdf", nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the file changed while it was being sent");
    EXPECT_TRUE(r.error().Is(ErrorKind::kFileChanged));
    EXPECT_EQ(FindApiError(r.error()), nullptr);
  }
  // Neither attempt may leave a file behind: the 3 bytes must not be stored as if they were the
  // declared 5, nor the 7 bytes cut down to 5.
  EXPECT_TRUE(svc_->Files().empty());
}

TEST_F(ApiTest, DeleteTreats404AsDone) {
  dir_.Write("C1/2024/a.pdf", "a");
  // The stub makes the path known to the service, so that the first deletion has something to
  // remove and the 404 below can come only from the unknown name.
  ASSERT_TRUE(api_->PutStub(dir_.path(), "C1/2024/a.pdf"));
  EXPECT_TRUE(api_->Delete("C1/2024/a.pdf"));
  EXPECT_EQ(svc_->Deleted(), std::vector<std::string>{"C1/2024/a.pdf"});
  EXPECT_TRUE(api_->Delete("C1/2024/never.pdf")) << "404 counts as removed";

  // 410 also says that something is gone, yet only 404 is taken as success. This keeps the
  // exception from growing to cover other error codes.
  svc_->Script({.method = "DELETE", .path = "/api/sync/file", .status = 410});
  Result<> r = api_->Delete("C1/2024/a.pdf");
  ASSERT_FALSE(r);
  ASSERT_NE(FindApiError(r.error()), nullptr);
  EXPECT_EQ(FindApiError(r.error())->Status, 410);

  auto reqs = svc_->RequestsTo("/api/sync/file");
  // The four are the stub upload and the three deletions, so index 1 is the first deletion. It
  // carries no Content-Length at all, unlike a stub, which sends "0".
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].target, "/api/sync/file?path=C1%2F2024%2Fa.pdf");
  EXPECT_EQ(reqs[1].header("Content-Type"), std::nullopt);
  EXPECT_EQ(reqs[1].header("Content-Length"), std::nullopt);
}

TEST_F(ApiTest, PairSendsTheExactBodyWithoutAuthorization) {
  std::string code = svc_->NewPairCode();
  // A device that is not paired yet has no token. An empty one must leave the Authorization header
  // out altogether, not send it with an empty value.
  auto pairing = NewAPI(svc_->url(), "");
  auto res = pairing->Pair(code, "Front desk \"PC\" \xC3\xA9");
  ASSERT_TRUE(res) << res.error().text();
  dev::Received r = Only();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/sync/pair");
  // The comparison is byte for byte: keys in this order, quotes escaped with a backslash, and the
  // accented letter as its two raw UTF-8 bytes. The version is a literal here, so it has to change
  // together with the program's version.
  EXPECT_EQ(r.body, "{\"code\":\"" + code +
                        "\",\"name\":\"Front desk \\\"PC\\\" \xC3\xA9\",\"version\":\"1.0.4\"}");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Authorization"), std::nullopt);
  EXPECT_THAT(res->Token, StartsWith("qvd_"));
  EXPECT_EQ(res->Business, svc_->status().business);
  EXPECT_EQ(res->Extensions, *svc_->status().extensions);
  // The token works for the next calls; the code is used up.
  EXPECT_TRUE(NewAPI(svc_->url(), res->Token)->Status());
  auto again = pairing->Pair(code, "x");
  ASSERT_FALSE(again);
  ASSERT_NE(FindApiError(again.error()), nullptr);
  EXPECT_EQ(FindApiError(again.error())->Status, 400);
}

// Catches key order, an empty list written as [], a missing error written as
// "" and invalid UTF-8 passed through.
TEST_F(ApiTest, CommitBodyIsExact) {
  struct Case {
    const char* name;
    qv::Commit c;
    std::string want;
  };
  const Case cases[] = {
      {"nothing to report",
       {{}, 0, 0, 12, "D:\\Clients", std::nullopt},
       R"({"paths":null,"uploaded":0,"deleted":0,"files":12,"folder":"D:\\Clients","error":null})"},
      {"paths and an error",
       {{"C1/2024/a.pdf", "C1/2024/b \"q\".pdf"}, 1, 1, 3, "/srv/Clients", "Quorvex answered 500"},
       R"({"paths":["C1/2024/a.pdf","C1/2024/b \"q\".pdf"],"uploaded":1,"deleted":1,"files":3,"folder":"/srv/Clients","error":"Quorvex answered 500"})"},
      {"error cut inside a character",
       {{}, 0, 0, 0, "F", std::string("Caf\xC3")},
       R"({"paths":null,"uploaded":0,"deleted":0,"files":0,"folder":"F","error":"Caf\ufffd"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The encoder is checked by itself and then through the request, so a mismatch shows whether
    // the text was built wrongly or altered on its way out.
    EXPECT_EQ(EncodeCommit(c.c), c.want);
    svc_->ClearRequests();
    ASSERT_TRUE(api_->Commit(c.c));
    dev::Received r = Only();
    EXPECT_EQ(r.target, "/api/sync/commit");
    EXPECT_EQ(r.body, c.want);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(EncodePair("ABCDEFGH", "PC"), R"({"code":"ABCDEFGH","name":"PC","version":"1.0.4"})");
}

TEST_F(ApiTest, StatusRecord) {
  // Nothing is scripted yet, so this answer comes from the service's default fields. The values
  // expected below repeat those defaults and must change with them.
  auto st = api_->Status();
  ASSERT_TRUE(st) << st.error().text();
  dev::Received r = Only();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.header("Content-Type"), std::nullopt);
  EXPECT_EQ(st->Business, "Tarin & Velo Accounting");
  EXPECT_EQ(st->Device, "Front desk");
  EXPECT_EQ(st->LimitGB, 10);
  EXPECT_EQ(st->Exts, (std::vector<std::string>{"pdf", "jpg", "jpeg", "png"}));
  EXPECT_EQ(st->Mode, "copy");
  EXPECT_EQ(st->SupportPhoneLink, "442079460000");

  // Without "mode" and with "extensions": null the fields stay empty.
  dev::StatusFields f;
  f.mode.reset();
  f.extensions.reset();
  // Larger than a 32-bit integer can hold (at most 4,294,967,295 unsigned), so a narrower field
  // would lose the value.
  f.used_bytes = 5'000'000'000;
  svc_->SetStatus(f);
  // Answers the first of the two calls below; the second is served from the fields set just above.
  // The unknown key "other" must be skipped, and a null must leave a field empty instead of
  // failing the whole answer.
  svc_->Script({.method = "GET",
                .path = "/api/sync/status",
                .body = R"({"MODE":null,"extensions":null,"used_bytes":5000000000,"other":[1]})"});
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "scripted null" : "keys left out");
    st = api_->Status();
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(st->Mode, "");
    EXPECT_TRUE(st->Exts.empty());
    EXPECT_EQ(st->UsedBytes, 5'000'000'000);
  }
}

TEST_F(ApiTest, WrongTokenAndRevokedDevice) {
  auto r = NewAPI(svc_->url(), "not-a-token")->Status();
  ASSERT_FALSE(r);
  ASSERT_NE(FindApiError(r.error()), nullptr);
  EXPECT_EQ(FindApiError(r.error())->Status, 401);

  // The client and its token stay the same and only the service's view of the device changes. The
  // Code in the answer is what lets a caller tell a revoked device from other refusals.
  svc_->Revoke(token_);
  r = api_->Status();
  ASSERT_FALSE(r);
  ASSERT_NE(FindApiError(r.error()), nullptr);
  EXPECT_EQ(FindApiError(r.error())->Code, "revoked");
}

// Catches a connection per call (10,000 stubs would open 10,000) and data
// races between calls that share one record.
TEST_F(ApiTest, OneRecordReusesConnectionsAndServesThreads) {
  dir_.Write("C1/2024/a.pdf", "abc");
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(api_->PutStub(dir_.path(), "C1/2024/a.pdf"));
  // Counted at both ends, so a connection opened by the client without being recorded would show
  // up in the service's count.
  EXPECT_EQ(api_->ConnectionsOpened(), 1);
  EXPECT_EQ(svc_->ConnectionsAccepted(), 1);

  std::string local = dir_.Write("C1/2024/b.pdf", std::string(100000, 'b'));
  std::atomic<int> failures{0};
  {
    // The block exists for the jthread destructors, which join at its end. Everything the threads
    // use by reference therefore outlives them, and the counts below are read after all the work
    // is done.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      // The loop variable t is copied, because it changes while the threads run; the rest is
      // shared by reference.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          std::string rid = std::to_string(t);
          rid += '-';
          rid += std::to_string(i);
          // Every upload opens the file anew, because an InputFile has a read position that
          // threads would otherwise move under each other.
          Result<fs::InputFile> file = fs::InputFile::Open(local);
          // Failures are counted, not asserted: a fatal assertion would leave just this lambda and
          // not end the test.
          if (!file || !api_->PutFetched(rid, *file)) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  auto fetched = svc_->Fetched();
  // Six threads with ten uploads each use the ids "0-0" to "5-9", all different, so 60 entries
  // mean that none was lost or overwrote another.
  EXPECT_EQ(fetched.size(), 60u);
  for (const auto& [rid, f] : fetched) EXPECT_EQ(f.content.size(), 100000u) << rid;
  // Each thread keeps at most one connection of its own.
  EXPECT_LE(api_->ConnectionsOpened(), 1 + 6);
}

// Runs the service over TLS with a certificate from certs_. The set in other_ is made separately
// and serves as an authority that did not sign the service's certificate.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(dev::MakeTestCerts(dir_.path(), &certs_, &err)) << err;
    ASSERT_TRUE(std::filesystem::create_directory(dir_.path() + "/other"));
    ASSERT_TRUE(dev::MakeTestCerts(dir_.path() + "/other", &other_, &err)) << err;
    svc_ = dev::DevService::Start(
        {.tls = true, .certFile = certs_.certFile, .keyFile = certs_.keyFile}, &err);
    ASSERT_TRUE(svc_) << err;
    token_ = svc_->AddDevice("PC");
  }
  // Environment variables belong to the whole process, and the tests after this one would inherit
  // the trust settings. The framework calls this even when an assertion ended the test early.
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }

  TempDir dir_;
  dev::TestCerts certs_, other_;
  std::unique_ptr<dev::DevService> svc_;
  std::string token_;
};

// Catches the trust variables left to curl, which ignores them here.
TEST_F(TlsTest, TrustedThroughSslCertFileOrDir) {
  // A directory of hashed names, as SSL_CERT_DIR directories are laid out.
  std::string hashed = dir_.path() + "/hashed";
  ASSERT_TRUE(std::filesystem::create_directory(hashed));
  {
    FILE* f = std::fopen(certs_.caFile.c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509* ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(ca, nullptr);
    char name[32];
    // OpenSSL finds an authority in such a directory by file name: the hash of its subject as
    // eight hex digits, then a counter that starts at 0. A hash of 0x1a2b3c gives "001a2b3c.0";
    // without the leading zeros the lookup would miss the file.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
    X509_free(ca);
    std::filesystem::copy_file(certs_.caFile, hashed + "/" + name);
  }
  struct Case {
    const char* var;
    std::string value;
    std::string host;
  };
  const Case cases[] = {
      {"SSL_CERT_FILE", certs_.caFile, "127.0.0.1"},
      {"SSL_CERT_FILE", certs_.caFile, "localhost"},
      {"SSL_CERT_DIR", hashed, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.var) + " " + c.host);
    // Both are cleared so that one source of trust is active at a time. Otherwise SSL_CERT_FILE
    // from the earlier cases would let the SSL_CERT_DIR case pass even if the directory were
    // ignored.
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    setenv(c.var, c.value.c_str(), 1);
    // The address is put together by hand because the host varies: the certificate has to be
    // accepted for the name and for the numeric address. The client is made after setenv, so it
    // sees the variable in either case, whenever it reads it.
    auto api = NewAPI("https://" + c.host + ":" + std::to_string(svc_->port()), token_);
    auto st = api->Status();
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(st->Device, "PC");
  }
  // HTTP/2 is offered; this service picks HTTP/1.1.
  auto alpn = svc_->AlpnOffered();
  ASSERT_FALSE(alpn.empty());
  EXPECT_THAT(alpn.front(), ::testing::Contains("h2"));
}

TEST_F(TlsTest, UntrustedCertificateIsASendingFailure) {
  // Trust is given to the wrong authority instead of to none, so the failure comes from checking
  // the certificate and not from an empty trust setting.
  setenv("SSL_CERT_FILE", other_.caFile.c_str(), 1);
  auto r = NewAPI(svc_->url(), token_)->Status();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith(std::string(kUnreachable)));
  EXPECT_NE(r.error().inner(), nullptr);
  // The connection must fail during the handshake, before the request and the token in it are
  // sent.
  EXPECT_TRUE(svc_->Requests().empty());
}

}  // namespace
}  // namespace qv
