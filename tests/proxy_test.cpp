// Proxy selection by the environment and from the system's list, on both
// systems. The service client going through a real proxy, and the variables
// that differ only in case, are linux/proxy_linux_test.
#include "proxy.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Catches each rule of the selection: the variable per scheme (no
// fallback from https to HTTP_PROXY), the loopback exemption, and every form
// of NO_PROXY entry with and without ports.
TEST(ProxyFor, RulesOfTheEnvironment) {
  const std::string kHttp = "http://proxy.local:3128";
  const std::string kHttps = "https://secure.proxy:8443";
  struct Case {
    std::string url;
    std::string noProxy;
    std::string want;  // the proxy URL, or empty for a direct connection
  };
  const Case cases[] = {
      {"http://example.com/api/sync/status", "", kHttp},
      {"https://example.com/", "", kHttps},
      {"HTTPS://Example.COM/", "", kHttps},
      {"ftp://example.com/", "", ""},
      // never for localhost or a loopback address
      {"http://localhost:8080/", "", ""},
      {"http://LOCALHOST/", "", ""},
      {"http://127.0.0.1/", "", ""},
      {"http://127.200.3.4:99/", "", ""},
      {"http://[::1]:8080/", "", ""},
      {"http://[::ffff:127.0.0.1]/", "", ""},
      {"http://localhost.example.com/", "", kHttp},
      {"http://0.0.0.0/", "", kHttp},
      // "*" turns the proxy off for every host
      {"https://example.com/", "*", ""},
      {"https://example.com/", "a.b, * ", ""},
      // a host name matches itself and its sub-domains
      {"http://example.com/", "example.com", ""},
      {"http://www.example.com/", "example.com", ""},
      {"http://notexample.com/", "example.com", kHttp},
      {"http://example.com.evil/", "example.com", kHttp},
      {"http://example.com/", " Example.COM ,other.org", ""},
      {"http://x.other.org/", "example.com, other.org", ""},
      // a leading "." or "*." matches only the sub-domains
      {"http://example.com/", ".example.com", kHttp},
      {"http://a.b.example.com/", ".example.com", ""},
      {"http://example.com/", "*.example.com", kHttp},
      {"http://a.example.com/", "*.example.com", ""},
      // ports: the scheme's default when the URL gives none
      {"http://example.com:8080/", "example.com:8080", ""},
      {"http://example.com/", "example.com:8080", kHttp},
      {"https://example.com/", "example.com:443", ""},
      {"http://example.com/", "example.com:443", kHttp},
      // IP addresses and ranges
      {"http://192.168.1.10/", "192.168.1.10", ""},
      {"http://192.168.1.11/", "192.168.1.10", kHttp},
      {"http://192.168.1.10:8080/", "192.168.1.10:8080", ""},
      {"http://192.168.1.10:8081/", "192.168.1.10:8080", kHttp},
      {"http://10.20.30.40/", "10.0.0.0/8", ""},
      {"http://11.0.0.1/", "10.0.0.0/8", kHttp},
      {"http://[2001:db8::5]/", "2001:db8::/32", ""},
      {"http://[2001:db9::5]/", "2001:db8::/32", kHttp},
      {"https://[2001:db8::1]:443/", "[2001:db8::1]:443", ""},
      {"http://[2001:db8::1]/", "[2001:db8::1]", ""},
      {"http://[2001:db8::2]/", "[2001:db8::1]", kHttp},
      {"http://[2001:db8:0:0:0:0:0:1]/", "2001:db8::1", ""},
      // an IP range does not match a host name, nor an entry without a host
      {"http://ten.example/", "10.0.0.0/8", kHttp},
      {"http://example.com/", ":80", kHttp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " NO_PROXY=" + c.noProxy);
    ProxyEnv env{kHttps, "proxy.local:3128", c.noProxy};
    Result<std::string> got = ProxyFor(c.url, env);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

// Catches the Windows proxy settings read the wrong way: the per-scheme
// entries, the bypass list's wildcards and "<local>", and loopback, which is
// never proxied whatever the settings say.
TEST(ProxyFromSystemList, WindowsForms) {
  struct Case {
    const char* url;
    const char* list;
    const char* bypass;
    const char* want;
  };
  const Case cases[] = {
      {"https://app.quorvex.example/", "proxy.corp:8080", "", "http://proxy.corp:8080"},
      {"http://app.quorvex.example/", "http=p1:80;https=p2:443", "", "http://p1:80"},
      {"https://app.quorvex.example/", "http=p1:80;https=p2:443", "", "http://p2:443"},
      {"https://app.quorvex.example/", "http=p1:80", "", ""},  // https not served
      {"https://app.quorvex.example/", "HTTPS=p2:443 ftp=p3:21", "", "http://p2:443"},
      {"https://app.quorvex.example/", "http://proxy.corp:8080/", "", "http://proxy.corp:8080"},
      {"https://app.quorvex.example/", "proxy.corp:8080", "*.quorvex.example", ""},
      {"https://app.quorvex.example/", "proxy.corp:8080", "*.other.example;<local>",
       "http://proxy.corp:8080"},
      {"https://APP.quorvex.example/", "proxy.corp:8080", "app.QUORVEX.example", ""},
      {"https://10.1.2.3/", "proxy.corp:8080", "10.*", ""},
      {"https://app.quorvex.example:8443/", "proxy.corp:8080", "app.quorvex.example:8443", ""},
      {"https://app.quorvex.example/", "proxy.corp:8080", "http://app.quorvex.example",
       "http://proxy.corp:8080"},  // the entry names another scheme
      {"https://fileserver/", "proxy.corp:8080", "<local>", ""},
      {"https://fileserver.corp/", "proxy.corp:8080", "<local>", "http://proxy.corp:8080"},
      {"https://localhost:47400/", "proxy.corp:8080", "", ""},
      {"https://127.0.0.2/", "proxy.corp:8080", "", ""},
      {"https://[::1]:47400/", "proxy.corp:8080", "", ""},
      {"https://app.quorvex.example/", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " | " + c.list + " | " + c.bypass);
    EXPECT_EQ(ProxyFromSystemList(c.url, c.list, c.bypass), c.want);
  }
}

// Catches a value without a scheme passed on as is (curl would guess its
// own way) and a missing variable replaced by the other scheme's.
TEST(ProxyFor, ProxyValues) {
  struct Case {
    std::string httpProxy;
    std::string want;
  };
  const Case cases[] = {
      {"proxy.local:3128", "http://proxy.local:3128"},
      {"127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"http://user:pw@proxy.local:3128", "http://user:pw@proxy.local:3128"},
      {"socks5://proxy.local:1080", "socks5://proxy.local:1080"},
      {"https://proxy.local", "https://proxy.local"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.httpProxy);
    auto got = ProxyFor("http://example.com/", ProxyEnv{"", c.httpProxy, ""});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(ProxyFor("https://example.com/", ProxyEnv{"", "proxy.local:3128", ""}).value(), "");
  EXPECT_EQ(ProxyFor("http://example.com/", ProxyEnv{"proxy.local:3128", "", ""}).value(), "");
  EXPECT_FALSE(ProxyFor("http://example.com/", ProxyEnv{"", "http://", ""}));
  EXPECT_FALSE(ProxyFor("http://example.com/", ProxyEnv{"", "proxy local:1", ""}));
}

}  // namespace
}  // namespace qv
