// The live line: request decoding, failure messages, the mapping of a
// requested path to a local file, and the live loop run in-process against the
// stand-in service (deliveries, the line's lifecycle, retry waits, TLS).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fs.h"
#include "json.h"
#include "live.h"
#include "live_test_util.h"
#include "peers/test_certs.h"
#include "scan.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using live_test::Eventually;
using live_test::FetchedAnswer;
using live_test::LiveRefusal;
using live_test::LiveRig;
using live_test::Put;
using live_test::PutSized;
using live_test::Quick;
using live_test::TempDir;
using live_test::WithPrefix;

// ---- LiveRequest ------------------------------------------------------------

// Catches a decoder that matches keys by exact case only, treats a value of
// the wrong type as empty (a numeric id would then be acted on with the
// fields that did decode) or accepts what is not an object.
TEST(LiveRequestDecode, Table) {
  struct Case {
    std::string text;
    bool ok;
    LiveRequest want;
  };
  const std::vector<Case> cases = {
      {R"({"t":"get","rid":"r1","path":"C1/2024/a.pdf"})", true, {"get", "r1", "C1/2024/a.pdf"}},
      {R"({"T":"get","RID":"r2","Path":"x.pdf"})", true, {"get", "r2", "x.pdf"}},
      {R"({"tRiD":"no","rId":"r3","PATH":"y.pdf","t":"get"})", true, {"get", "r3", "y.pdf"}},
      {R"({"t":"GET","rid":"r4"})", true, {"GET", "r4", ""}},
      {R"({"t":"get","rid":null,"path":"p"})", true, {"get", "", "p"}},
      {R"({"t":"get","rid":"r5","size":12,"extra":[1,2]})", true, {"get", "r5", ""}},
      {R"({})", true, {}},
      {R"({"t":"get","rid":7,"path":"a.pdf"})", false, {}},
      {R"({"t":"get","rid":"r6","path":["a.pdf"]})", false, {}},
      {R"({"t":1,"rid":"r7","path":"a.pdf"})", false, {}},
      {R"({"t":"get","RID":false})", false, {}},
      {R"(["get","r8","a.pdf"])", false, {}},
      {R"("get")", false, {}},
      {"get r9 a.pdf", false, {}},
      {R"({"t":"get","rid":"r10")", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<LiveRequest> got = decodeLiveRequest(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// ---- quote and the failure messages -----------------------------------------

// Catches ids written back unescaped (a quote or backslash in the id would
// break the message) or escaped otherwise than the program's JSON writer.
TEST(LiveFailMessage, ExactBytes) {
  struct Case {
    std::string rid, error, want;
  };
  const std::vector<Case> cases = {
      {"r1", "missing", R"({"t":"fail","rid":"r1","error":"missing"})"},
      {"r1", "send failed", R"({"t":"fail","rid":"r1","error":"send failed"})"},
      {"a\"b\\c", "missing", R"({"t":"fail","rid":"a\"b\\c","error":"missing"})"},
      {"<&>", "missing", R"({"t":"fail","rid":"\u003c\u0026\u003e","error":"missing"})"},
      {"tab\there\n", "missing", R"({"t":"fail","rid":"tab\there\n","error":"missing"})"},
      {"\xC3\xA9", "missing", "{\"t\":\"fail\",\"rid\":\"\xC3\xA9\",\"error\":\"missing\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rid);
    EXPECT_EQ(failMessage(c.rid, c.error), c.want);
  }
  EXPECT_EQ(quote("a\"b\\c<"), R"("a\"b\\c\u003c")");
}

// ---- resolveLocal -------------------------------------------------------------

// The full path of the file resolveLocal opened, or "" for a refusal.
std::string resolved(std::string_view folder, std::string_view rel,
                     std::span<const std::string> exts) {
  Result<fs::InputFile> file = resolveLocal(folder, rel, exts);
  return file ? file->path() : "";
}

class ResolveLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path() + "/Customers";
    Put(root, "C1001/2024/Invoices/a.pdf", "a");
    Put(root, "a.pdf", "root file");
    Put(root, "$RECYCLE.BIN/x.pdf", "x");
    Put(root, ".hidden/y.pdf", "y");
    Put(root, "C1001/report.tmp", "t");
    Put(root, "C1001/letter.docx", "d");
    Put(root, "C:/a.pdf", "named like a drive");
    Put(root, "C:a.pdf", "named like a drive");
    std::filesystem::create_directories(root + "/C1001/folder.pdf");
    PutSized(root, "C1001/max.pdf", MaxFileSize);
    PutSized(root, "C1001/big.pdf", MaxFileSize + 1);
    Put(tmp.path(), "outside.pdf", "outside the folder");
    ::mkfifo((root + "/C1001/pipe.pdf").c_str(), 0600);
    // Links, none of which the scan lists.
    Put(tmp.path(), "elsewhere/z.pdf", "beside the folder");
    std::filesystem::create_symlink(tmp.path() + "/outside.pdf", root + "/C1001/2024/Invoices/out.pdf");
    std::filesystem::create_directory_symlink(tmp.path() + "/elsewhere", root + "/C1001/Linked");
    std::filesystem::create_symlink(root + "/C1001/2024/Invoices/a.pdf", root + "/C1001/inner.pdf");
    std::filesystem::create_directory_symlink(root + "/C1001", root + "/C1002");
    std::filesystem::create_directory_symlink(root, tmp.path() + "/LinkToFolder");
  }

  TempDir tmp;
  std::string root;
  // "tmp" in the list shows that the name rule, not the list, refuses ".tmp".
  const std::vector<std::string> exts = {"pdf", "jpg", "tmp"};
};

// Catches a path that reaches out of the folder or onto another volume, and
// any of the name, kind and size rules left out; also catches the scan's
// path rules applied where they must not be (root files, "$" and "." folders).
TEST_F(ResolveLocalTest, Table) {
  struct Case {
    std::string rel;
    std::string want;  // relative to root with "/", or empty for a refusal
  };
  const std::vector<Case> cases = {
      // refused
      {"C1001/../a.pdf", ""},
      {"../outside.pdf", ""},
      {"C1001/2024/./Invoices/a.pdf", ""},
      {"./a.pdf", ""},
      {"/C1001/2024/Invoices/a.pdf", ""},
      {"\\a.pdf", ""},
      {"C1001/2024/Invoices/a.pdf/", ""},
      {"C1001//2024/Invoices/a.pdf", ""},
      {"C1001\\\\2024/Invoices/a.pdf", ""},
      {"C:/a.pdf", ""},
      {"C:\\a.pdf", ""},
      {"C:a.pdf", ""},
      {"\\\\server\\share\\a.pdf", ""},
      {"//server/share/a.pdf", ""},
      {"", ""},
      {"C1001/folder.pdf", ""},
      {"C1001/pipe.pdf", ""},
      {"C1001/report.tmp", ""},
      {"C1001/letter.docx", ""},
      {"C1001/none.pdf", ""},
      {"C1001/big.pdf", ""},
      {"C1001/letter.docx\0.pdf"s, ""},
      {"a.pdf\0/x.pdf"s, ""},
      // a link as the file, to outside the folder or inside it, and a link as
      // a folder on the way, to outside or inside
      {"C1001/2024/Invoices/out.pdf", ""},
      {"C1001/inner.pdf", ""},
      {"C1001/Linked/z.pdf", ""},
      {"C1002/2024/Invoices/a.pdf", ""},
      // delivered
      {"C1001/max.pdf", "C1001/max.pdf"},
      {"C1001/2024/Invoices/a.pdf", "C1001/2024/Invoices/a.pdf"},
      {"C1001\\2024\\Invoices\\a.pdf", "C1001/2024/Invoices/a.pdf"},
      {"C1001\\2024/Invoices\\a.pdf", "C1001/2024/Invoices/a.pdf"},
      {"a.pdf", "a.pdf"},
      {"$RECYCLE.BIN/x.pdf", "$RECYCLE.BIN/x.pdf"},
      {".hidden/y.pdf", ".hidden/y.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("rel \"" + c.rel + "\"");
    EXPECT_EQ(resolved(root, c.rel, exts), c.want.empty() ? "" : root + "/" + c.want);
  }
  // The folder as configured may end in a separator.
  EXPECT_EQ(resolved(root + "/", "a.pdf", exts), root + "/a.pdf");
  // A folder that is itself a link: the scan lists nothing below it.
  EXPECT_EQ(resolved(tmp.path() + "/LinkToFolder", "a.pdf", exts), "");
  EXPECT_EQ(resolved(tmp.path() + "/LinkToFolder/", "a.pdf", exts), "");
}

// Catches a file checked by name and opened again afterwards: the open file
// that resolveLocal returns is the one it checked, whatever takes its name
// later (here a link to a file outside).
TEST_F(ResolveLocalTest, OpenFileIsTheOneChecked) {
  Result<fs::InputFile> file = resolveLocal(root, "C1001/2024/Invoices/a.pdf", exts);
  ASSERT_TRUE(file);
  const std::string path = root + "/C1001/2024/Invoices/a.pdf";
  std::filesystem::remove(path);
  std::filesystem::create_symlink(tmp.path() + "/outside.pdf", path);
  char buf[64];
  Result<size_t> got = file->Read(buf, sizeof buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, *got), "a");
  EXPECT_EQ(resolved(root, "C1001/2024/Invoices/a.pdf", exts), "") << "the link is refused now";
}

// Whatever resolveLocal returns lies inside the folder and names exactly the
// file asked for: random paths built from real names, dot components, drive
// and empty parts and both separators, over a tree with a file beside the
// folder that ".." would reach.
TEST_F(ResolveLocalTest, ResultAlwaysInsideTheFolder) {
  const std::vector<std::string> parts = {"C1001", "2024", "Invoices", "a.pdf", "..", ".", "",
                                          "C:", "$RECYCLE.BIN", "x.pdf", "outside.pdf",
                                          "Customers", "max.pdf", "folder.pdf"};
  std::mt19937 rng(20260131);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string rel;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < n; ++k) {
      if (k > 0) rel += (rng() % 2) ? '/' : '\\';
      rel += parts[rng() % parts.size()];
    }
    const std::string got = resolved(root, rel, exts);
    if (got.empty()) continue;
    ++accepted;
    SCOPED_TRACE("rel \"" + rel + "\" -> " + got);
    std::string slashes = rel;
    std::replace(slashes.begin(), slashes.end(), '\\', '/');
    ASSERT_EQ(got, root + "/" + slashes);
    ASSERT_EQ(fs::cleanPath(got), got);
    ASSERT_TRUE(std::filesystem::weakly_canonical(got).string().starts_with(root + "/"));
  }
  EXPECT_GT(accepted, 100);  // the generator reaches real files
}

// ---- the live loop in-process ----------------------------------------------

bool Fetched(const dev::DevService& svc, const std::string& rid) {
  return svc.Fetched().count(rid) == 1;
}

constexpr const char* kInvoice = "C1001_Tarin_Velo/2024/Invoices/Invoice 7.pdf";

// Requests of every form on one line. Catches a reading loop that answers or
// acts on what it must ignore, a fail message that is not byte for byte, keys
// matched by case, and a line that ends on a bad message.
TEST(LiveLoop, RequestsOnOneLine) {
  LiveRig rig;
  ASSERT_TRUE(rig.svc) << rig.error;
  Put(rig.folder, kInvoice, "%PDF-1.4 invoice seven");
  Put(rig.folder, "note.pdf", "in the root");
  rig.StartLoop(Quick());
  std::optional<int64_t> conn = rig.line->WaitOpen(10s);
  ASSERT_TRUE(conn);
  EXPECT_TRUE(Eventually([&] { return rig.Live(); }, 5s));

  struct Case {
    std::string text;
    std::string rid;      // the id the case is about
    std::string fetched;  // the upload's bytes, when delivered
    std::string fail;     // the exact failure message, when one is due
  };
  const std::string in = kInvoice;
  std::string back = in;
  std::replace(back.begin(), back.end(), '/', '\\');
  const std::vector<Case> cases = {
      {R"({"t":"get","rid":"d1","path":")" + in + R"("})", "d1", "%PDF-1.4 invoice seven", ""},
      {R"({"t":"get","rid":"d2","path":)" + json::Quote(back) + "}", "d2",
       "%PDF-1.4 invoice seven", ""},
      {R"({"T":"get","RID":"d3","Path":")" + in + R"("})", "d3", "%PDF-1.4 invoice seven", ""},
      {R"({"t":"get","rid":"d4","path":"note.pdf"})", "d4", "in the root", ""},
      {R"({"t":"get","rid":"m1","path":"C1001_Tarin_Velo/none.pdf"})", "m1", "",
       R"({"t":"fail","rid":"m1","error":"missing"})"},
      {R"({"t":"get","rid":"m2","path":"../x.pdf"})", "m2", "",
       R"({"t":"fail","rid":"m2","error":"missing"})"},
      {R"({"t":"get","rid":"q\"\\<","path":""})", "q\"\\<", "",
       R"({"t":"fail","rid":"q\"\\\u003c","error":"missing"})"},
      // ignored, each naming a file that exists
      {R"({"t":"GET","rid":"i1","path":")" + in + R"("})", "i1", "", ""},
      {R"({"t":"get","rid":"","path":")" + in + R"("})", "", "", ""},
      {R"({"t":"get","path":")" + in + R"("})", "", "", ""},
      {R"({"t":"ping","rid":"i4","path":")" + in + R"("})", "i4", "", ""},
      {R"({"t":"get","rid":5,"path":")" + in + R"("})", "5", "", ""},
      {R"({"t":"get","rid":"i6","path":7})", "i6", "", ""},
      {"not json at all", "", "", ""},
  };
  for (const Case& c : cases) ASSERT_TRUE(rig.line->Send(c.text));
  // A last request shows the line still open after everything above.
  ASSERT_TRUE(rig.line->Send(R"({"t":"get","rid":"last","path":"no.pdf"})"));
  std::optional<std::string> last = rig.line->WaitFail("last", 10s);
  ASSERT_TRUE(last);
  ASSERT_TRUE(Eventually([&] { return rig.Served() == 4; }, 10s)) << rig.Served();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.fetched.empty()) {
      ASSERT_TRUE(Fetched(*rig.svc, c.rid));
      EXPECT_EQ(rig.svc->Fetched().at(c.rid).content, c.fetched);
    } else if (!c.rid.empty()) {
      EXPECT_FALSE(Fetched(*rig.svc, c.rid));
    }
    if (!c.fail.empty()) {
      std::optional<std::string> got = rig.line->WaitFail(c.rid, 5s);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.fail);
    }
  }
  // Nothing but the failure messages came back: no answer to a delivery or an
  // ignored message.
  std::vector<std::string> texts;
  for (const auto& t : rig.line->Texts()) {
    EXPECT_EQ(t.conn, *conn);
    texts.push_back(t.text);
  }
  const std::vector<std::string> wantTexts = {
      R"({"t":"fail","rid":"m1","error":"missing"})",
      R"({"t":"fail","rid":"m2","error":"missing"})",
      R"({"t":"fail","rid":"q\"\\\u003c","error":"missing"})",
      R"({"t":"fail","rid":"last","error":"missing"})"};
  EXPECT_EQ(std::multiset<std::string>(texts.begin(), texts.end()),
            std::multiset<std::string>(wantTexts.begin(), wantTexts.end()));
  EXPECT_EQ(rig.line->Connections().size(), 1u);
  EXPECT_EQ(rig.svc->Fetched().size(), 4u);
  // The upload carries the request id and the service's token.
  auto ups = rig.svc->RequestsTo("/api/sync/fetched");
  ASSERT_EQ(ups.size(), 4u);
  for (const auto& r : ups) {
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + rig.token);
  }
  EXPECT_TRUE(WithPrefix(rig.Log(), "live").empty());
}

// Catches a link delivered over the line although the scan never lists one:
// a link in the folder to a file elsewhere (its bytes reached the service), a
// folder on the way that is a link, and a link to a file inside the folder.
// Each is answered "missing"; the plain file beside them is still delivered.
TEST(LiveLoop, LinksAreAnsweredMissing) {
  LiveRig rig;
  ASSERT_TRUE(rig.svc) << rig.error;
  const std::string plain = "C1/2024/Inv/plain.pdf";
  Put(rig.folder, plain, "plain invoice");
  Put(rig.dir.path(), "private/elsewhere.pdf", "not for the service");
  std::filesystem::create_symlink(rig.dir.path() + "/private/elsewhere.pdf",
                                  rig.folder + "/C1/2024/Inv/link.pdf");
  std::filesystem::create_directory_symlink(rig.dir.path() + "/private", rig.folder + "/C1/Linked");
  std::filesystem::create_symlink(rig.folder + "/" + plain, rig.folder + "/C1/2024/Inv/inner.pdf");
  rig.StartLoop(Quick());
  ASSERT_TRUE(rig.line->WaitOpen(10s));

  const std::pair<std::string, std::string> links[] = {
      {"file", "C1/2024/Inv/link.pdf"},
      {"folder", "C1/Linked/elsewhere.pdf"},
      {"inner", "C1/2024/Inv/inner.pdf"},
  };
  for (const auto& [rid, path] : links) ASSERT_TRUE(rig.line->Get(path, rid));
  ASSERT_TRUE(rig.line->Get(plain, "plain"));
  for (const auto& [rid, path] : links) {
    SCOPED_TRACE(path);
    std::optional<std::string> fail = rig.line->WaitFail(rid, 10s);
    ASSERT_TRUE(fail);
    EXPECT_EQ(*fail, R"({"t":"fail","rid":")" + rid + R"(","error":"missing"})");
  }
  ASSERT_TRUE(Eventually([&] { return rig.Served() == 1; }, 10s));
  const auto fetched = rig.svc->Fetched();
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched.at("plain").content, "plain invoice");
  for (const auto& r : rig.svc->RequestsTo("/api/sync/fetched")) {
    EXPECT_EQ(r.body.find("not for the service"), std::string::npos);
  }
}

// Catches a refused upload that is counted, not logged, or not answered.
TEST(LiveLoop, RefusedUploadLogsAndSendsFailed) {
  LiveRig rig;
  ASSERT_TRUE(rig.svc) << rig.error;
  Put(rig.folder, kInvoice, "bytes");
  dev::Scripted refuse = FetchedAnswer(507);
  refuse.error = "Storage is full.";
  refuse.code = "storage_full";
  rig.svc->Script(refuse);
  rig.StartLoop(Quick());
  ASSERT_TRUE(rig.line->WaitOpen(10s));
  ASSERT_TRUE(rig.line->Get(kInvoice, "s1"));
  std::optional<std::string> fail = rig.line->WaitFail("s1", 10s);
  ASSERT_TRUE(fail);
  EXPECT_EQ(*fail, R"({"t":"fail","rid":"s1","error":"send failed"})");
  EXPECT_EQ(WithPrefix(rig.Log(), "live"), std::vector<std::string>{"live send: Storage is full."});
  EXPECT_EQ(rig.Served(), 0);
  EXPECT_EQ(rig.svc->RequestsTo("/api/sync/fetched").at(0).body, "bytes");
}

// Catches a file that is there but held by another program answered as
// "missing" (the service would tell the customer the document does not
// exist): the delivery fails, is logged, and is answered "send failed". The
// holder here takes a write lease, which is how a Linux file server holds a
// file for one of its clients; a file that is not there stays "missing".
TEST(LiveLoop, FileHeldByAnotherProgramIsAFailedDelivery) {
  LiveRig rig;
  ASSERT_TRUE(rig.svc) << rig.error;
  Put(rig.folder, kInvoice, "bytes");
  const std::string local = rig.folder + "/" + kInvoice;
  // Our own open of the leased file asks the holder (this process) to let go.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGIO, &ignore, &before), 0);
  const int holder = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  if (::fcntl(holder, F_SETLEASE, F_WRLCK) != 0) {
    const int err = errno;
    ::close(holder);
    sigaction(SIGIO, &before, nullptr);
    GTEST_SKIP() << "no lease can be taken here: " << std::strerror(err);
  }
  rig.StartLoop(Quick());
  ASSERT_TRUE(rig.line->WaitOpen(10s));
  ASSERT_TRUE(rig.line->Get(kInvoice, "h1"));
  ASSERT_TRUE(rig.line->Get("C1/2024/Invoices/none.pdf", "m1"));
  std::optional<std::string> held = rig.line->WaitFail("h1", 10s);
  std::optional<std::string> missing = rig.line->WaitFail("m1", 10s);
  ::close(holder);
  sigaction(SIGIO, &before, nullptr);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, R"({"t":"fail","rid":"h1","error":"send failed"})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, R"({"t":"fail","rid":"m1","error":"missing"})");
  EXPECT_EQ(WithPrefix(rig.Log(), "live"),
            std::vector<std::string>{"live send: open " + local + ": " + std::strerror(EWOULDBLOCK)});
  EXPECT_EQ(rig.Served(), 0);
  EXPECT_TRUE(rig.svc->RequestsTo("/api/sync/fetched").empty());
}

// Catches deliveries run one after the other on the reading thread: the
// second request must reach the service while the first upload still waits
// for its answer, and both count.
TEST(LiveLoop, TwoRequestsUploadAtTheSameTime) {
  LiveRig rig;
  ASSERT_TRUE(rig.svc) << rig.error;
  Put(rig.folder, "C1/2024/Invoices/one.pdf", "one");
  Put(rig.folder, "C1/2024/Invoices/two.pdf", "two");
  const dev::Scripted slow = FetchedAnswer(204, 2s, 2);
  rig.svc->Script(slow);
  rig.StartLoop(Quick());
  ASSERT_TRUE(rig.line->WaitOpen(10s));
  ASSERT_TRUE(rig.line->Get("C1/2024/Invoices/one.pdf", "c1"));
  ASSERT_TRUE(rig.line->Get("C1/2024/Invoices/two.pdf", "c2"));
  ASSERT_TRUE(Eventually([&] { return rig.svc->RequestsTo("/api/sync/fetched").size() == 2; }, 10s));
  auto ups = rig.svc->RequestsTo("/api/sync/fetched");
  EXPECT_LT(ups[1].at - ups[0].at, slow.delay);
  EXPECT_EQ(rig.Served(), 0);  // neither answered yet
  ASSERT_TRUE(Eventually([&] { return rig.Served() == 2; }, 10s));
  std::set<std::string> rids = {ups[0].query.at("rid"), ups[1].query.at("rid")};
  EXPECT_EQ(rids, (std::set<std::string>{"c1", "c2"}));
}

// Catches a delivery tied to its connection: the line ends while the upload
// waits for its answer, and the upload still completes and counts.
TEST(LiveLoop, DeliveryOutlivesItsLine) {
  LiveRig rig;
  ASSERT_TRUE(rig.svc) << rig.error;
  Put(rig.folder, "a.pdf", "still sent");
  const dev::Scripted slow = FetchedAnswer(204, 1500ms);
  rig.svc->Script(slow);
  rig.StartLoop(Quick());
  std::optional<int64_t> conn = rig.line->WaitOpen(10s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(rig.line->Get("a.pdf", "o1"));
  ASSERT_TRUE(Eventually([&] { return !rig.svc->RequestsTo("/api/sync/fetched").empty(); }, 10s));
  ASSERT_TRUE(rig.line->Close(1000));
  ASSERT_TRUE(rig.line->WaitEnded(*conn, 5s));
  EXPECT_EQ(rig.Served(), 0);
  EXPECT_TRUE(Eventually([&] { return rig.Served() == 1; }, 10s));
  EXPECT_EQ(rig.svc->RequestsTo("/api/sync/fetched").at(0).body, "still sent");
}

// Over TLS, with the service's certificate trusted through SSL_CERT_FILE.
TEST(LiveLoop, DeliversOverTls) {
  TempDir certDir;
  dev::TestCerts certs;
  std::string err;
  ASSERT_TRUE(dev::MakeTestCerts(certDir.path(), &certs, &err)) << err;
  ::setenv("SSL_CERT_FILE", certs.caFile.c_str(), 1);
  dev::Options opts;
  opts.tls = true;
  opts.certFile = certs.certFile;
  opts.keyFile = certs.keyFile;
  {
    LiveRig rig(opts);
    ASSERT_TRUE(rig.svc) << rig.error;
    ASSERT_TRUE(rig.svc->url().starts_with("https://"));
    Put(rig.folder, kInvoice, "over tls");
    rig.StartLoop(Quick());
    ASSERT_TRUE(rig.line->WaitOpen(10s));
    ASSERT_TRUE(rig.line->Get(kInvoice, "t1"));
    ASSERT_TRUE(rig.line->Get("none.pdf", "t2"));
    std::optional<std::string> fail = rig.line->WaitFail("t2", 10s);
    ASSERT_TRUE(fail);
    EXPECT_EQ(*fail, R"({"t":"fail","rid":"t2","error":"missing"})");
    ASSERT_TRUE(Eventually([&] { return Fetched(*rig.svc, "t1"); }, 10s));
    EXPECT_EQ(rig.svc->Fetched().at("t1").content, "over tls");
  }
  ::unsetenv("SSL_CERT_FILE");
}

// ---- lifecycle ------------------------------------------------------------------

// Waits until the live loop has run `rounds` readiness tests that found the
// line not wanted: each such test clears the reason shown, so a reason put
// there and cleared again is one test passed (a reason shown instead, or a
// failed attempt's, stays). begin (may be empty) runs after the first reason
// is put there.
void PassReadinessTests(LiveRig& rig, int rounds, const std::function<void()>& begin) {
  for (int i = 0; i < rounds; i++) {
    rig.sy->setLive(false, "left from before");
    if (i == 0 && begin) begin();
    ASSERT_TRUE(Eventually([&] { return rig.LiveError().empty(); }, 5s))
        << "readiness test " << i + 1 << " shows: " << rig.LiveError();
  }
}

// Catches a line opened (or tried) while it is not wanted, a reason shown for
// it, and a readiness test that is not repeated.
TEST(LiveLifecycle, NotWantedMakesNoAttempt) {
  struct Case {
    const char* name;
    std::function<void(LiveRig&)> spoil;
    std::function<void(LiveRig&)> mend;
  };
  const std::vector<Case> cases = {
      {"not paired", [](LiveRig& r) { r.Change([](Config& c) { c.Token.clear(); }); },
       [](LiveRig& r) { r.Change([&](Config& c) { c.Token = r.token; }); }},
      {"no folder", [](LiveRig& r) { r.Change([](Config& c) { c.Folder.clear(); }); },
       [](LiveRig& r) { r.Change([&](Config& c) { c.Folder = r.folder; }); }},
      {"paused", [](LiveRig& r) { r.Change([](Config& c) { c.Paused = true; }); },
       [](LiveRig& r) { r.Change([](Config& c) { c.Paused = false; }); }},
      {"copy mode", [](LiveRig& r) { r.SetMode("copy"); }, [](LiveRig& r) { r.SetMode("office"); }},
      {"no status yet", [](LiveRig& r) { r.SetMode(""); }, [](LiveRig& r) { r.SetMode("office"); }},
      {"mode in capitals", [](LiveRig& r) { r.SetMode("OFFICE"); },
       [](LiveRig& r) { r.SetMode("office"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveRig rig;
    ASSERT_TRUE(rig.svc) << rig.error;
    c.spoil(rig);
    PassReadinessTests(rig, 3, [&] { rig.StartLoop(Quick()); });
    EXPECT_TRUE(rig.Attempts().empty());
    EXPECT_FALSE(rig.Live());
    c.mend(rig);
    EXPECT_TRUE(rig.line->WaitOpen(5s));
    EXPECT_TRUE(Eventually([&] { return rig.Live(); }, 5s));
  }
}

// Catches a keep-alive task that does not watch the configuration or the
// mode, that closes without the normal close code, or a loop that opens the
// line again while it is not wanted. Pings go out meanwhile. A new token or
// folder makes a new line with the new configuration.
TEST(LiveLifecycle, ChangesCloseTheLineWithinOnePeriod) {
  struct Case {
    const char* name;
    std::function<void(LiveRig&)> change;
    std::string newToken;  // the token a new line must carry; empty: no new line
  };
  const std::vector<Case> cases = {
      {"paused", [](LiveRig& r) { r.Change([](Config& c) { c.Paused = true; }); }, ""},
      {"disconnected", [](LiveRig& r) { r.Change([](Config& c) { c.Token.clear(); }); }, ""},
      {"paired anew",
       [](LiveRig& r) { r.Change([&](Config& c) { c.Token = r.svc->AddDevice("Office PC", "fresh-token"); }); },
       "fresh-token"},
      {"another folder",
       [](LiveRig& r) {
         std::filesystem::create_directories(r.dir.path() + "/Other");
         r.Change([&](Config& c) { c.Folder = r.dir.path() + "/Other"; });
       },
       "same"},
      {"service switched to copy",
       [](LiveRig& r) {
         dev::StatusFields s = r.svc->status();
         s.mode = "copy";
         r.svc->SetStatus(s);
         r.sy->RunOnce();
       },
       ""},
  };
  LiveTimings t = Quick();
  t.keepAlive = 400ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveRig rig;
    ASSERT_TRUE(rig.svc) << rig.error;
    dev::StatusFields office = rig.svc->status();
    office.mode = "office";
    rig.svc->SetStatus(office);
    rig.StartLoop(t);
    std::optional<int64_t> conn = rig.line->WaitOpen(5s);
    ASSERT_TRUE(conn);
    // Two pings, byte for byte, a period apart.
    auto isPing = [](const dev::LiveText& x) { return x.text == R"({"t":"ping"})"; };
    ASSERT_TRUE(Eventually(
        [&] {
          auto all = rig.line->Texts();
          return std::count_if(all.begin(), all.end(), isPing) >= 2;
        },
        5s));
    std::vector<dev::LiveText> pings;
    for (const auto& x : rig.line->Texts()) {
      if (isPing(x)) pings.push_back(x);
    }
    EXPECT_GE(pings[1].at - pings[0].at, t.keepAlive - 50ms);

    const auto changed = std::chrono::steady_clock::now();  // before the change takes hold
    c.change(rig);
    std::optional<dev::LiveConnRecord> ended = rig.line->WaitEnded(*conn, 5s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->closeCode, 1000);
    EXPECT_FALSE(ended->closedByService);
    // Within one period: the first tick after the change closes, so the
    // service gets at most the ping a tick just before it had sent.
    int pingsAfter = 0;
    for (const auto& x : rig.line->Texts()) {
      if (x.conn == *conn && isPing(x) && x.at > changed) pingsAfter++;
    }
    EXPECT_LE(pingsAfter, 1);
    if (c.newToken.empty()) {
      EXPECT_TRUE(Eventually([&] { return !rig.Live(); }, 2s));
      const size_t attemptsBefore = rig.Attempts().size();
      PassReadinessTests(rig, 3, {});
      EXPECT_EQ(rig.Attempts().size(), attemptsBefore);
      EXPECT_EQ(rig.line->Connections().size(), 1u);
      EXPECT_FALSE(rig.Live());
    } else {
      std::optional<int64_t> next = rig.line->WaitOpen(5s, *conn);
      ASSERT_TRUE(next);
      EXPECT_EQ(rig.line->Connections().back().token,
                c.newToken == "same" ? rig.token : c.newToken);
    }
  }
}

// Catches waits that do not double, double past the limit or do not double at
// all, a failed attempt that is not logged once or not shown on the page.
TEST(LiveLifecycle, RefusedAttemptsFollowTheWaitSequence) {
  LiveRig rig;
  ASSERT_TRUE(rig.svc) << rig.error;
  rig.svc->Script(LiveRefusal(503, "  down for maintenance\n", "text/plain", 6));
  LiveTimings t = Quick();
  t.firstRetry = 150ms;
  t.doubleBelow = 900ms;  // waits 150, 300, 600, 1200, 1200, 1200
  rig.StartLoop(t);
  ASSERT_TRUE(Eventually([&] { return !rig.Attempts().empty(); }, 5s));
  EXPECT_TRUE(Eventually(
      [&] { return rig.LiveError() == "Live line not connected: down for maintenance"; }, 2s));
  EXPECT_FALSE(rig.Live());
  ASSERT_TRUE(rig.line->WaitOpen(15s));
  auto attempts = rig.Attempts();
  ASSERT_EQ(attempts.size(), 7u);
  const std::vector<std::chrono::milliseconds> waits = {150ms, 300ms, 600ms, 1200ms, 1200ms, 1200ms};
  for (size_t i = 0; i + 1 < attempts.size(); ++i) {
    SCOPED_TRACE("wait " + std::to_string(i + 1));
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(attempts[i + 1].at - attempts[i].at);
    EXPECT_GE(gap, waits[i] - 10ms);
    // A wait doubled once too often is at least twice as long; a busy
    // machine only adds its delay to the right one.
    EXPECT_LT(gap, 2 * waits[i]);
  }
  EXPECT_EQ(WithPrefix(rig.Log(), "live"),
            std::vector<std::string>(6, "live: down for maintenance"));
  EXPECT_TRUE(Eventually([&] { return rig.Live(); }, 2s));
  EXPECT_EQ(rig.LiveError(), "");
}

// Catches a missing pause after a connection, a retry wait not reset by a
// connection, and a connection's end that is logged or shown.
TEST(LiveLifecycle, NextAttemptAfterPauseWithTheFirstWait) {
  LiveRig rig;
  ASSERT_TRUE(rig.svc) << rig.error;
  dev::Scripted refuse = LiveRefusal(502, "bad gateway", "text/plain", 2);
  rig.svc->Script(refuse);
  LiveTimings t = Quick();
  t.firstRetry = 200ms;
  t.doubleBelow = 60s;
  t.pauseAfter = 300ms;
  rig.StartLoop(t);
  // Refused after 0, 200 ms; connected after 400 ms more: the wait is now 800 ms.
  std::optional<int64_t> conn = rig.line->WaitOpen(10s);
  ASSERT_TRUE(conn);
  ASSERT_EQ(rig.Attempts().size(), 3u);

  refuse.times = 1;
  rig.svc->Script(refuse);
  const auto closing = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.line->Close(4000));
  std::optional<dev::LiveConnRecord> ended = rig.line->WaitEnded(*conn, 5s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->closedByService);
  std::optional<int64_t> next = rig.line->WaitOpen(10s, *conn);
  ASSERT_TRUE(next);
  auto attempts = rig.Attempts();
  ASSERT_EQ(attempts.size(), 5u);
  // The retry wait after two refusals; a loop that waited it instead of the
  // pause, or did not reset it after the connection, waits at least this.
  const auto grown = 4 * t.firstRetry;
  EXPECT_GE(attempts[3].at - closing, t.pauseAfter);
  EXPECT_LT(attempts[3].at - ended->ended, grown);
  auto retried = attempts[4].at - attempts[3].at;
  EXPECT_GE(retried, t.firstRetry - 10ms);
  EXPECT_LT(retried, grown);
  EXPECT_EQ(WithPrefix(rig.Log(), "live").size(), 3u);  // the refusals, not the end
}

// Catches a read limit that is not per frame or not applied, and an end by
// time-out that is logged or shown; a service that answers the pings keeps
// the line.
TEST(LiveLifecycle, ReadLimitPerFrame) {
  LiveTimings t = Quick();
  t.readTimeout = 500ms;
  {
    SCOPED_TRACE("silent service");
    LiveRig rig;
    ASSERT_TRUE(rig.svc) << rig.error;
    rig.line->AnswerPings(false);
    t.keepAlive = 10s;
    rig.StartLoop(t);
    std::optional<int64_t> first = rig.line->WaitOpen(5s);
    ASSERT_TRUE(first);
    std::optional<dev::LiveConnRecord> ended = rig.line->WaitEnded(*first, 5s);
    ASSERT_TRUE(ended);
    EXPECT_GE(ended->ended - ended->opened, t.readTimeout - 10ms);
    EXPECT_EQ(ended->closeCode, 1000);  // the program's close after the time-out
    ASSERT_TRUE(rig.line->WaitOpen(5s, *first));
    EXPECT_TRUE(Eventually([&] { return rig.Live(); }, 2s));
    EXPECT_EQ(rig.LiveError(), "");
    EXPECT_TRUE(WithPrefix(rig.Log(), "live").empty());
  }
  {
    SCOPED_TRACE("service answering pings");
    LiveRig rig;
    ASSERT_TRUE(rig.svc) << rig.error;
    t.keepAlive = 200ms;
    t.readTimeout = 1s;  // five pings and their answers within each limit
    rig.StartLoop(t);
    std::optional<int64_t> first = rig.line->WaitOpen(5s);
    ASSERT_TRUE(first);
    const auto opened = rig.line->Connections().at(0).opened;
    // A ping four read limits after the line opened, and still the first
    // line: a limit on the whole connection would have ended it long before.
    ASSERT_TRUE(Eventually(
        [&] {
          auto all = rig.line->Texts();
          return std::any_of(all.begin(), all.end(), [&](const dev::LiveText& x) {
            return x.at >= opened + 4 * t.readTimeout;
          });
        },
        20s));
    EXPECT_EQ(rig.line->Connections().size(), 1u);
    EXPECT_TRUE(rig.line->Connections().at(0).open);
  }
}

// A stop request ends the loop while it reads, and the line goes with it.
TEST(LiveLifecycle, StopEndsTheLoopAndTheLine) {
  LiveRig rig;
  ASSERT_TRUE(rig.svc) << rig.error;
  rig.StartLoop(Quick());
  std::optional<int64_t> conn = rig.line->WaitOpen(5s);
  ASSERT_TRUE(conn);
  rig.StopLoop();
  std::optional<dev::LiveConnRecord> ended = rig.line->WaitEnded(*conn, 5s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->closeCode, 1000);
  EXPECT_FALSE(rig.Live());
}

}  // namespace
}  // namespace qv
