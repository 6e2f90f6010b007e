// The service client going through a real proxy (tinyproxy, started here on
// loopback) exactly when it should, and the proxy variables whose names differ
// only in case. Linux only: tinyproxy and the stand-in service are Linux
// programs, and on Windows HTTPS_PROXY and https_proxy are one variable.
#include "proxy.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "api.h"
#include "peers/dev_service.h"
#include "peers/test_certs.h"

extern char** environ;

namespace qv {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kProxyVars[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                      "http_proxy",  "NO_PROXY",    "no_proxy"};

// Clears the proxy variables for a test and clears them again afterwards.
class CleanProxyEnv : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    for (const char* v : kProxyVars) unsetenv(v);
  }
};

// Catches the lower-case name winning over the upper-case one, and an empty
// upper-case variable hiding a set lower-case one.
TEST_F(CleanProxyEnv, UpperCaseFirstThenLowerCase) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> vars;
    ProxyEnv want;
  };
  const Case cases[] = {
      {"upper case wins",
       {{"HTTPS_PROXY", "u1"}, {"https_proxy", "l1"}, {"HTTP_PROXY", "u2"}, {"http_proxy", "l2"},
        {"NO_PROXY", "u3"}, {"no_proxy", "l3"}},
       {"u1", "u2", "u3"}},
      {"lower case alone", {{"https_proxy", "l1"}, {"http_proxy", "l2"}, {"no_proxy", "l3"}},
       {"l1", "l2", "l3"}},
      {"empty upper case falls through",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "l1"}, {"HTTP_PROXY", ""}, {"http_proxy", "l2"},
        {"NO_PROXY", ""}, {"no_proxy", "l3"}},
       {"l1", "l2", "l3"}},
      {"upper case alone", {{"HTTPS_PROXY", "u1"}, {"HTTP_PROXY", "u2"}, {"NO_PROXY", "u3"}},
       {"u1", "u2", "u3"}},
      {"none", {}, {"", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    for (const auto& [k, v] : c.vars) setenv(k, v, 1);
    ProxyEnv got = ProxyEnvFromProcess();
    EXPECT_EQ(got.httpsProxy, c.want.httpsProxy);
    EXPECT_EQ(got.httpProxy, c.want.httpProxy);
    EXPECT_EQ(got.noProxy, c.want.noProxy);
  }
}

// A tinyproxy process on a loopback port, logging to a pipe that is read
// until it accepts connections.
class Tinyproxy {
 public:
  explicit Tinyproxy(const std::string& dir) {
    port_ = FreePort();
    std::string conf = dir + "/tinyproxy.conf";
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\n"
                        << "MaxClients 10\n";
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const char* argv[] = {"tinyproxy", "-d", "-c", conf.c_str(), nullptr};
    int rc = posix_spawnp(&pid_, "tinyproxy", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      pid_ = -1;
      return;
    }
    log_ = fdopen(out[0], "r");
    char line[1024];
    while (fgets(line, sizeof line, log_) != nullptr) {
      if (std::string_view(line).find("Accepting connections") != std::string_view::npos) {
        ready_ = true;
        break;
      }
    }
  }
  ~Tinyproxy() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (log_ != nullptr) fclose(log_);
  }
  bool ready() const { return ready_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static int FreePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
  }

  pid_t pid_ = -1;
  int port_ = 0;
  FILE* log_ = nullptr;
  bool ready_ = false;
};

class ThroughProxy : public CleanProxyEnv {
 protected:
  void SetUp() override {
    CleanProxyEnv::SetUp();
    dir_ = std::filesystem::temp_directory_path() / ("qv-proxy-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::string err;
    svc_ = dev::DevService::Start({}, &err);
    ASSERT_TRUE(svc_) << err;
    token_ = svc_->AddDevice("PC");
  }
  void TearDown() override {
    svc_.reset();
    std::filesystem::remove_all(dir_);
    unsetenv("SSL_CERT_FILE");
    CleanProxyEnv::TearDown();
  }

  // The stand-in under an address that is not exempt from proxying: as a
  // destination, 0.0.0.0 reaches this host's loopback on Linux.
  std::string ProxiedUrl() const { return "http://0.0.0.0:" + std::to_string(svc_->port()); }

  std::filesystem::path dir_;
  std::unique_ptr<dev::DevService> svc_;
  std::string token_;
};

TEST_F(ThroughProxy, RealExchangeThroughTinyproxy) {
  Tinyproxy proxy(dir_.string());
  ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start";
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> vars;
    bool viaProxy;
  };
  const Case cases[] = {
      {"HTTP_PROXY", {{"HTTP_PROXY", proxy.url()}}, true},
      {"http_proxy", {{"http_proxy", proxy.url()}}, true},
      {"without scheme", {{"HTTP_PROXY", proxy.url().substr(7)}}, true},
      {"NO_PROXY excepts the host", {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "0.0.0.0"}}, false},
      {"no_proxy *", {{"HTTP_PROXY", proxy.url()}, {"no_proxy", "*"}}, false},
      {"only HTTPS_PROXY", {{"HTTPS_PROXY", proxy.url()}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    for (const auto& [k, v] : c.vars) setenv(k, v.c_str(), 1);
    svc_->ClearRequests();
    auto st = NewAPI(ProxiedUrl(), token_)->Status();
    ASSERT_TRUE(st) << st.error().text();
    auto reqs = svc_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    std::optional<std::string> via = reqs[0].header("Via");
    if (c.viaProxy) {
      ASSERT_TRUE(via.has_value());
      EXPECT_THAT(*via, HasSubstr("tinyproxy"));
    } else {
      EXPECT_EQ(via, std::nullopt);
    }
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + token_);
  }
}

// Catches curl's own reading of the environment applying: it would send even
// 127.0.0.1 through the lower-case http_proxy.
TEST_F(ThroughProxy, OnlyOurDecisionReachesTheClient) {
  auto dead = dev::DevService::Start({});
  ASSERT_TRUE(dead);
  std::string deadProxy = dead->url();
  dead.reset();  // nothing listens there now

  setenv("http_proxy", deadProxy.c_str(), 1);
  auto st = NewAPI(svc_->url(), token_)->Status();
  EXPECT_TRUE(st) << "loopback must go direct: " << st.error().text();

  auto failed = NewAPI(ProxiedUrl(), token_)->Status();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().text(), StartsWith("no internet or Quorvex could not be reached: "));
  EXPECT_EQ(svc_->Requests().size(), 1u);
}

// Catches the proxy's CONNECT reply taken for the service's answer: an
// upload to the TLS service that stalls behind the proxy came back as that
// reply's 200 (the file counted as sent) in place of the time-out.
TEST_F(ThroughProxy, StalledTlsUploadTimesOut) {
  using std::chrono::milliseconds;
  Tinyproxy proxy(dir_.string());
  ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start";
  std::string err;
  dev::TestCerts certs;
  ASSERT_TRUE(dev::MakeTestCerts(dir_.string(), &certs, &err)) << err;
  auto tls = dev::DevService::Start(
      {.tls = true, .certFile = certs.certFile, .keyFile = certs.keyFile}, &err);
  ASSERT_TRUE(tls) << err;
  std::string token = tls->AddDevice("PC");
  setenv("SSL_CERT_FILE", certs.caFile.c_str(), 1);
  setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  // Far more than the socket buffers and the proxy hold.
  std::filesystem::create_directories(dir_ / "C1");
  std::ofstream(dir_ / "C1" / "big.pdf", std::ios::binary) << std::string(24 << 20, 'u');
  tls->SetUploadThrottle(6 << 20, 64 * 1024);
  http::TimeLimits limits{.answer = milliseconds(1500), .floorBytesPerSecond = 16 * 1024,
                          .window = milliseconds(500)};
  auto r = NewAPI("https://0.0.0.0:" + std::to_string(tls->port()), token, limits)
               ->Put(dir_.string(), "C1/big.pdf");
  ASSERT_FALSE(r) << "the stalled upload was taken as sent";
  EXPECT_THAT(r.error().text(), HasSubstr("timed out"));
  EXPECT_TRUE(r.error().Is(ErrorKind::kTimeout)) << r.error().text();
  EXPECT_TRUE(tls->Files().empty());
}

}  // namespace
}  // namespace qv
