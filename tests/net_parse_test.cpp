// Tests of the network layer's parsing, from memory: address splitting, the
// buffered reader and the HTTP answer parser. No socket is opened, so the
// same cases run on every platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net.h"

namespace qv::net {
namespace {

// ---- Addresses ----------------------------------------------------------------

TEST(SplitHostPort, Forms) {
  // An empty err means the split must succeed and host and port are compared. Otherwise err is a
  // piece of the expected error text, and host and port are ignored.
  struct Case {
    std::string in, host, port, err;
  };
  // Brackets are stripped from the host, so "[::1]:8443" gives "::1". An empty host is accepted,
  // while a missing port is an error even after a closing bracket. "::1:80" must fail because
  // without brackets nothing shows where the address ends and the port begins.
  const std::vector<Case> cases = {
      {"svc.example:443", "svc.example", "443", ""},
      {"127.0.0.1:80", "127.0.0.1", "80", ""},
      {"[::1]:8443", "::1", "8443", ""},
      {":80", "", "80", ""},
      {"svc.example", "", "", "missing port in address"},
      {"[::1]", "", "", "missing port in address"},
      {"::1:80", "", "", "too many colons in address"},
      {"[::1:80", "", "", "missing ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find(c.err), std::string::npos) << r.error().text();
    }
  }
}

// ---- Buffered reader -------------------------------------------------------------

// Hands out its bytes in pieces of the given sizes (in turn), then the end.
class PieceSource : public Source {
 public:
  // pieces must hold at least one size, since Read takes turn_ modulo its length, and sizes must
  // be above zero or Read would report success without moving forward.
  PieceSource(std::string data, std::vector<size_t> pieces) : data_(std::move(data)), pieces_(std::move(pieces)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    ++reads;
    // The end is an error of its own kind, not a count of zero, and every later call gets it
    // again.
    if (pos_ == data_.size()) return Fail("EOF", ErrorKind::kEndOfStream);
    // The smallest of the request, the bytes left and the piece whose turn it is. With pieces {7,
    // 4096, 3}, requests of 4096 get 7, then 4096, then 3 bytes. A piece cut short by a small
    // request still uses up its turn.
    size_t k = std::min({n, data_.size() - pos_, pieces_[turn_++ % pieces_.size()]});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    // Records the size asked for, not the size handed out; the read that meets the end is not
    // counted.
    largest = std::max(largest, n);
    return k;
  }
  int reads = 0;
  size_t largest = 0;  // the largest request seen

 private:
  std::string data_;
  std::vector<size_t> pieces_;
  size_t pos_ = 0;
  size_t turn_ = 0;
};

// Values run 0, 131, 11, 142 and repeat only after 251 bytes. As 4096 is not a multiple of 251,
// data shifted or repeated by that length does not compare equal.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 % 251);
  return s;
}

// Reads that straddle the buffer's end, whatever the pieces the source gives.
TEST(BufReader, ReadFullAcrossPieces) {
  const std::string data = pattern(20000);
  // One byte at a time, uneven pieces, and a piece larger than the data, so that each request is
  // met as far as the data goes.
  for (std::vector<size_t> pieces : std::vector<std::vector<size_t>>{{1}, {7, 4096, 3}, {100000}}) {
    SCOPED_TRACE("first piece " + std::to_string(pieces[0]));
    PieceSource src(data, pieces);
    BufReader br(src);
    std::string got;
    // The sizes add up to the 20000 bytes of data. The first three end exactly at 4096, and the
    // 10000 runs from 8192 to 18192.
    for (size_t n : {1u, 2u, 4093u, 4096u, 10000u, 1808u}) {
      std::string part(n, '\0');
      ASSERT_TRUE(br.ReadFull(part.data(), n));
      got += part;
    }
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    char c;
    // No byte of this read arrived before the end, so the text is the plain "EOF" and not
    // "unexpected EOF".
    auto end = br.ReadFull(&c, 1);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind(), ErrorKind::kEndOfStream);
    EXPECT_EQ(end.error().text(), "EOF");
    // However the data is cut, the reader may not ask the source for more than the largest
    // ReadFull above.
    EXPECT_LE(src.largest, 10000u);
  }
}

TEST(BufReader, EndInsideAReadIsUnexpected) {
  // The source gives "ab", then "c", then the end, so three of the five bytes arrive. The error
  // keeps the end-of-stream kind, and only its text tells a cut read from a clean end.
  PieceSource src("abc", {2});
  BufReader br(src);
  char buf[5];
  auto r = br.ReadFull(buf, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unexpected EOF");
  EXPECT_EQ(r.error().kind(), ErrorKind::kEndOfStream);
}

TEST(BufReader, LinesAndWhatFollowsThem) {
  // Pieces of three bytes part the first CR from its LF: "fir", "st\r", "\nse".
  PieceSource src("first\r\nsecond\n\r\nrest-bytes", {3});
  BufReader br(src);
  EXPECT_EQ(br.ReadLine(100), "first");
  EXPECT_EQ(br.ReadLine(100), "second");
  EXPECT_EQ(br.ReadLine(100), "");
  char rest[10];
  // Bytes already buffered behind the last line must come out here, or "rest-bytes" would lose its
  // start.
  ASSERT_TRUE(br.ReadFull(rest, 10));
  EXPECT_EQ(std::string(rest, 10), "rest-bytes");

  // The line is one byte over the limit of 4999, and its first 4096 bytes arrive without a line
  // end.
  PieceSource longSrc(std::string(5000, 'x') + "\n", {4096});
  BufReader longBr(longSrc);
  auto r = longBr.ReadLine(4999);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "line too long");
}

// ---- HTTP answers ------------------------------------------------------------------

// Catches a status taken from the wrong place, a header list that loses
// order or folded lines, case-sensitive lookups, and lenient parsing of a
// line that is not HTTP.
TEST(HttpAnswer, StatusAndHeaders) {
  struct Case {
    std::string name, wire;
    int status;  // 0: an error is expected
    std::string header, value;
  };
  // Values lose the spaces around them, and a folded line is joined with one space. "cut off"
  // fails although its status and header are well formed, because the blank line never comes.
  const std::vector<Case> cases = {
      {"upgrade", "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: abc=\r\n\r\n", 101,
       "sec-websocket-accept", "abc="},
      {"no reason phrase", "HTTP/1.0 200\r\nX-A:  padded  \r\n\r\n", 200, "X-A", "padded"},
      {"bare LF lines", "HTTP/1.1 407 Proxy Auth\nProxy-Authenticate: Basic\n\n", 407, "PROXY-AUTHENTICATE",
       "Basic"},
      {"folded header", "HTTP/1.1 200 OK\r\nX-Long: one\r\n  two\r\n\r\n", 200, "x-long", "one two"},
      {"first of two", "HTTP/1.1 200 OK\r\nX-D: 1\r\nx-d: 2\r\n\r\n", 200, "X-D", "1"},
      {"missing header is empty", "HTTP/1.1 204 No Content\r\n\r\n", 204, "X-None", ""},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 0, "", ""},
      {"short status", "HTTP/1.1 20 OK\r\n\r\n", 0, "", ""},
      {"letters in status", "HTTP/1.1 2x0 OK\r\n\r\n", 0, "", ""},
      {"header without colon", "HTTP/1.1 200 OK\r\nBroken header\r\n\r\n", 0, "", ""},
      {"space before colon", "HTTP/1.1 200 OK\r\nX-A : 1\r\n\r\n", 0, "", ""},
      {"cut off", "HTTP/1.1 200 OK\r\nX-A: 1\r\n", 0, "", ""},
      {"endless headers", "HTTP/1.1 200 OK\r\n" + std::string(70000, 'a'), 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PieceSource src(c.wire, {5});
    BufReader br(src);
    auto a = ReadHttpAnswer(br);
    // An expected error ends the case here, since there is no answer to look into.
    if (c.status == 0) {
      EXPECT_FALSE(a);
      continue;
    }
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->Header(c.header), c.value);
  }
}

// Bodies by their framing, limited to max bytes; faults only shorten them.
TEST(HttpAnswer, BodyPrefix) {
  struct Case {
    std::string name, wire, body;
  };
  const std::string big(5000, 'z');
  // Chunk sizes are hexadecimal: A is 10 bytes and 1388 is 5000, which the limit cuts to 2000. A
  // bad length gives an empty body instead of reading on to the end, and a chunk size that cannot
  // be read keeps the chunks before it.
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 401 U\r\nContent-Length: 5\r\n\r\nhello-and-more", "hello"},
      {"length over max", "HTTP/1.1 401 U\r\nContent-Length: 5000\r\n\r\n" + big, std::string(2000, 'z')},
      {"length beyond the data", "HTTP/1.1 401 U\r\nContent-Length: 99\r\n\r\npartial", "partial"},
      {"bad length", "HTTP/1.1 401 U\r\nContent-Length: 5x\r\n\r\nhello", ""},
      {"chunked", "HTTP/1.1 401 U\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n",
       "abc0123456789"},
      {"chunked over max", "HTTP/1.1 401 U\r\nTransfer-Encoding: Chunked\r\n\r\n1388\r\n" + big + "\r\n0\r\n\r\n",
       std::string(2000, 'z')},
      {"chunked cut off", "HTTP/1.1 401 U\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "ab"},
      {"chunk size not hex", "HTTP/1.1 401 U\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\nzz\r\nno\r\n", "ok"},
      {"to the end", "HTTP/1.1 500 E\r\n\r\nuntil the end", "until the end"},
      {"no body for 204", "HTTP/1.1 204 N\r\n\r\nstray", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PieceSource src(c.wire, {7});
    BufReader br(src);
    auto a = ReadHttpAnswer(br);
    // The head must parse in every case, even with the bad length; framing faults show only in the
    // body.
    ASSERT_TRUE(a) << a.error().text();
    // The body is read through the same reader as the head, which may already hold its first
    // bytes.
    EXPECT_EQ(ReadHttpBodyPrefix(br, *a, 2000), c.body);
  }
}

}  // namespace
}  // namespace qv::net
