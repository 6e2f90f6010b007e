#include "url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv {
namespace {

// The parts every user of a URL takes from it. Catches a host that keeps its
// brackets or user part (the proxy's NO_PROXY match and the TLS name would
// then miss), a port taken from the path, and a query cut or kept wrongly.
TEST(ParseURL, Parts) {
  struct Case {
    std::string url, scheme, host, port, hostPort;
    bool bracketed;
    std::string path, query;
  };
  const std::vector<Case> cases = {
      {"https://svc.example", "https", "svc.example", "", "svc.example", false, "", ""},
      {"HTTPS://Svc.Example:8443/a/b?x=1&y=2#f", "https", "Svc.Example", "8443", "Svc.Example:8443", false,
       "/a/b", "x=1&y=2"},
      {"http://user:p@ss@proxy.example:3128", "http", "proxy.example", "3128", "proxy.example:3128", false,
       "", ""},
      {"https://[::1]:9443/live", "https", "::1", "9443", "[::1]:9443", true, "/live", ""},
      {"http://[fe80::1]", "http", "fe80::1", "", "[fe80::1]", true, "", ""},
      {"http://h.example:/x:y@z", "http", "h.example", "", "h.example:", false, "/x:y@z", ""},
      {"ws://h.example?only=query", "ws", "h.example", "", "h.example", false, "", "only=query"},
      {"http://h.example/a%20b/%C3%A9", "http", "h.example", "", "h.example", false, "/a%20b/%C3%A9", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->hostPort, c.hostPort);
    EXPECT_EQ(u->bracketed, c.bracketed);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->query, c.query);
  }
}

// Each malformed form is refused with its own reason, so that nothing is sent
// to a host that was read wrongly.
TEST(ParseURL, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"svc.example/api", "missing protocol scheme"},
      {":x", "missing protocol scheme"},
      {"1http://svc.example", "first path segment in URL cannot contain colon"},
      {"ht_tp://svc.example", "first path segment in URL cannot contain colon"},
      {"http//svc.example:1", "first path segment in URL cannot contain colon"},
      {"http:svc.example", "missing host"},
      {"http://", "missing host"},
      {"http://user@:80/", "missing host"},
      {"http://svc\nexample/", "invalid control character in URL"},
      {"http://[::1/x", "missing ']' in host"},
      {"http://[::1]x/", "invalid port after host"},
      {"http://a:b:80/", "invalid port after host"},
      {"http://svc example/", "invalid character in host name"},
      {"http://svc%2e.example/", "invalid character in host name"},
      {"http://svc.example:8a0/x", "invalid port \":8a0\" after host"},
  };
  for (const auto& [url, why] : cases) {
    SCOPED_TRACE(url);
    auto u = ParseURL(url);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().text(), "parse \"" + url + "\": " + why);
  }
}

// Catches a redirect that leaves the service's origin being taken for one
// that stays (the device's token would go along), and a same-origin one
// taken for a move (the token would be dropped): a relative reference stays,
// "//" starts a host of its own, a missing port is the scheme's default.
TEST(SameOrigin, RedirectTargets) {
  struct Case {
    std::string from, location;
    bool same;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/a", "/b?c=1", true},
      {"http://127.0.0.1:8080/a/b", "c", true},
      {"http://127.0.0.1:8080/a", "?x=1", true},
      {"http://127.0.0.1:8080/a", "/x:y", true},
      {"https://svc.example/a", "HTTPS://SVC.Example:443/b", true},
      {"http://svc.example:80/a", "http://svc.example/b", true},
      {"https://svc.example/a", "//svc.example/b", true},
      {"http://[::1]:80/", "http://[::1]/x", true},
      {"https://svc.example/a", "http://svc.example/a", false},
      {"https://svc.example/a", "https://svc.example:8443/a", false},
      {"http://127.0.0.1:8080/a", "http://localhost:8080/a", false},
      {"https://svc.example/a", "https://svc.example.other.example/a", false},
      {"https://svc.example/a", "https://svc.example@other.example/a", false},
      {"https://svc.example/a", "//other.example/a", false},
      {"https://svc.example/a", "/\\other.example/a", false},
      {"https://svc.example/a", "\\\\other.example/a", false},
      {"https://svc.example/a", "https:other.example", false},
      {"https://svc.example/a", "ftp://svc.example/a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.location);
    auto from = ParseURL(c.from);
    ASSERT_TRUE(from) << from.error().text();
    EXPECT_EQ(SameOrigin(*from, c.location), c.same);
  }
}

// Catches a redirect sent to the wrong place: a relative path not merged into
// the base's directory, dot segments left in, a query-only reference that
// loses the path, a "//" or backslash reference read as a path, and a
// fragment sent along.
TEST(ResolveReference, RedirectLocations) {
  struct Case {
    std::string base, ref, want;
  };
  const std::vector<Case> cases = {
      {"http://h:8080/a/b?q=1", "https://o.example/x", "https://o.example/x"},
      {"http://h:8080/a/b?q=1", "/c?d=2", "http://h:8080/c?d=2"},
      {"http://h:8080/a/b?q=1", "c", "http://h:8080/a/c"},
      {"http://h:8080/a/b", "../c/./d", "http://h:8080/c/d"},
      {"http://h:8080/a/b", "/../../c", "http://h:8080/c"},
      {"http://h:8080/a/b", "..", "http://h:8080/"},
      {"http://h:8080/a/b?q=1", "?r=2", "http://h:8080/a/b?r=2"},
      {"http://h:8080/a/b?q=1", "#top", "http://h:8080/a/b?q=1"},
      {"http://h:8080", "c", "http://h:8080/c"},
      {"https://u@h/a", "//o.example/x#f", "https://o.example/x"},
      {"https://h/a", "\\\\o.example/x", "https://o.example/x"},
      {"http://[::1]:80/a", "/b", "http://[::1]:80/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.ref);
    auto base = ParseURL(c.base);
    ASSERT_TRUE(base) << base.error().text();
    EXPECT_EQ(ResolveReference(*base, c.ref), c.want);
  }
}

// Catches a host name taken for an address (TLS would then send no server
// name, and the certificate would be checked against an address) and an
// address taken for a name: what counts is the strict form of either family.
TEST(ParseIP, AddressOrName) {
  struct Case {
    std::string in;
    bool address;
    bool v4;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true, true},
      {"255.255.255.255", true, true},
      {"::1", true, false},
      {"2001:db8::8:800:200c:417a", true, false},
      {"::ffff:10.0.0.1", true, true},
      {"1.2.3", false, false},
      {"01.2.3.4", false, false},
      {"256.1.1.1", false, false},
      {"1.2.3.4.5", false, false},
      {"[::1]", false, false},
      {"fe80::1%eth0", false, false},
      {"1::2::3", false, false},
      {"123", false, false},
      {"svc.example", false, false},
      {"cafe", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::optional<IP> ip = ParseIP(c.in);
    EXPECT_EQ(ip.has_value(), c.address);
    if (ip) {
      EXPECT_EQ(ip->v4, c.v4);
    }
  }
}

// Catches bytes that travel unescaped (a "/" or "&" would change the query)
// and escapes of the kept characters.
TEST(QueryEscape, FormUrlencodedBytes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Invoice 7.pdf", "Invoice+7.pdf"},
      {"a&b=c", "a%26b%3Dc"},
      {"Caf\xC3\xA9", "Caf%C3%A9"},
      {"C1001_Tarin_Velo/2024/Invoices/Invoice 7.pdf",
       "C1001_Tarin_Velo%2F2024%2FInvoices%2FInvoice+7.pdf"},
      {"-_.~AZaz09", "-_.~AZaz09"},
      {"+%?#\\", "%2B%25%3F%23%5C"},
      {std::string_view("\x00\xff", 2), "%00%FF"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(std::string(in));
    EXPECT_EQ(QueryEscape(in), want);
  }
}


// Catches a kept set that leaks into other bytes, or an escape in lower-case
// hex or of a kept byte (links on the page and the live line's path).
TEST(PercentEncode, KeepsOnlyUnreservedAndGivenBytes) {
  struct Case {
    std::string in, keep, want;
  };
  const std::vector<Case> cases = {
      {"a b+c", "", "a%20b%2Bc"},
      {"+49 30 1234", "@+", "+49%2030%201234"},
      {"info@firma.example?cc=x", "@+", "info@firma.example%3Fcc%3Dx"},
      {"https://h.example/a b?q=1#f", "!#$&*+,/:;=?@[]%", "https://h.example/a%20b?q=1#f"},
      {"\xC3\xA9\x7F", "", "%C3%A9%7F"},
      {"-._~AZaz09", "", "-._~AZaz09"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentEncode(c.in, c.keep), c.want);
  }
}

// Catches a decoder that takes a broken escape as text (the page would act on
// a value the browser never sent), reads "+" literally, or misses a
// lower-case hex digit.
TEST(QueryUnescape, Table) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", ""},
      {"D%3A%5CKunden+M%C3%BCller", "D:\\Kunden M\xC3\xBCller"},
      {"%2b%2B+", "++ "},
      {"100%", std::nullopt},
      {"%4", std::nullopt},
      {"%zz", std::nullopt},
      {"a%G0", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(QueryUnescape(in), want);
  }
}

}  // namespace
}  // namespace qv
