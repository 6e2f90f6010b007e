// Tests of the WebSocket client byte by byte against the raw loopback peer
// (loopback_peer.h), on both systems. Its interoperation with a Boost.Beast
// server (plain, TLS, TLS through tinyproxy) is linux/ws_interop_linux_test.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "platform_socket.h"
#include "loopback_peer.h"
#include "platform_tls.h"
#include "test_util.h"
#include "ws.h"
#include "ws_test_util.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// ---- A raw-socket peer --------------------------------------------------------

using RawPeer = testutil::LoopbackPeer;

// The accept value of the RFC's own example, so that a wrong digest or a
// wrong encoding cannot pass by agreeing with itself in the client.
TEST(WsAccept, TheRfcExample) {
  EXPECT_EQ(acceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("f"), "Zg==");
  EXPECT_EQ(Base64("fo"), "Zm8=");
  EXPECT_EQ(Base64("\xfb\xff"), "+/8=");
}

// A client connection upgraded by the raw peer; request is what it sent.
struct Upgraded {
  std::shared_ptr<wsConn> ws;
  std::string request;
  std::thread writer;  // sends what follows the answer beyond the first 4 KiB

  ~Upgraded() {
    if (writer.joinable()) {
      if (ws) ws->Close();  // unblocks a writer whose bytes were never read
      writer.join();
    }
  }
};

// Dials the raw peer, which answers with 101 and the correct accept key,
// with the start of extra in the same write (the rest follows from a thread,
// as the client reads nothing before dialWS returns).
std::unique_ptr<Upgraded> dialRaw(RawPeer& peer, const std::string& extra = "") {
  auto dial = std::async(std::launch::async, [&] { return dialWS(peer.url(), "/api/sync/live", "tok"); });
  auto u = std::make_unique<Upgraded>();
  if (peer.Accept()) {
    u->request = peer.ReadHead();
    size_t first = std::min<size_t>(extra.size(), 4096);
    peer.Write(switching(acceptFor(headerValue(u->request, "Sec-Websocket-Key"))) + extra.substr(0, first));
    if (first < extra.size()) {
      u->writer = std::thread([&peer, rest = extra.substr(first)] { peer.Write(rest); });
    }
  }
  auto r = dial.get();
  EXPECT_TRUE(r) << r.error().text();
  if (r) u->ws = *r;
  return u;
}

// A frame as the client wrote it, unmasked.
struct WrittenFrame {
  std::string head;  // byte 0, byte 1 and the extended length
  std::string key;
  std::string payload;
};

std::optional<WrittenFrame> readClientFrame(RawPeer& peer) {
  WrittenFrame f;
  f.head = peer.ReadExactly(2);
  if (f.head.size() != 2) return std::nullopt;
  size_t len = static_cast<unsigned char>(f.head[1]) & 0x7F;
  size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
  if (ext) {
    std::string e = peer.ReadExactly(ext);
    f.head += e;
    len = 0;
    for (unsigned char c : e) len = (len << 8) | c;
  }
  if (!(static_cast<unsigned char>(f.head[1]) & 0x80)) return std::nullopt;  // clients must mask
  f.key = peer.ReadExactly(4);
  f.payload = peer.ReadExactly(len, 20s);
  if (f.key.size() != 4 || f.payload.size() != len) return std::nullopt;
  for (size_t i = 0; i < len; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ f.key[i % 4]);
  return f;
}

// A frame as a server writes it: FIN/opcode byte, then length and payload;
// with a key when masked.
std::string serverFrame(uint8_t b0, std::string_view payload, std::string_view key = "") {
  std::string f(1, static_cast<char>(b0));
  uint8_t mask = key.empty() ? 0 : 0x80;
  size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(mask | n);
  } else if (n < 65536) {
    f += static_cast<char>(mask | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(mask | 127);
    for (int s = 56; s >= 0; s -= 8) f += static_cast<char>((uint64_t{n} >> s) & 0xFF);
  }
  f += key;
  for (size_t i = 0; i < n; ++i) f += key.empty() ? payload[i] : static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// ---- Frames the client writes ------------------------------------------------------

// Catches wrong length forms at the 125/126 and 65,535/65,536 borders, a
// missing key on empty frames, and a key reused between frames.
TEST(WsWrite, HeaderForEachLengthFormAndFreshKey) {
  RawPeer peer;
  auto u = dialRaw(peer);
  ASSERT_TRUE(u->ws);
  struct Case {
    size_t size;
    std::string head;
  };
  const std::vector<Case> cases = {
      {0, bytes({0x81, 0x80})},
      {125, bytes({0x81, 0xFD})},
      {126, bytes({0x81, 0xFE, 0x00, 0x7E})},
      {65535, bytes({0x81, 0xFE, 0xFF, 0xFF})},
      {65536, bytes({0x81, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0})},
  };
  std::set<std::string> keys;
  for (const auto& c : cases) {
    SCOPED_TRACE("payload of " + std::to_string(c.size) + " bytes");
    std::string text(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) text[i] = static_cast<char>('a' + i % 26);
    const std::string before = text;
    ASSERT_TRUE(u->ws->SendText(text));
    auto f = readClientFrame(peer);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->head, c.head);
    EXPECT_EQ(f->payload, text);
    EXPECT_EQ(text, before);  // masking works on a copy
    keys.insert(f->key);
  }
  // A pong goes out the same way, with a key of its own.
  ASSERT_TRUE(u->ws->writeFrame(10, "pp"));
  auto f = readClientFrame(peer);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->head, bytes({0x8A, 0x82}));
  EXPECT_EQ(f->payload, "pp");
  keys.insert(f->key);
  EXPECT_EQ(keys.size(), cases.size() + 1) << "a masking key was used twice";
}

TEST(WsWrite, CloseIsOneEightByteFrameThenTheEnd) {
  RawPeer peer;
  auto u = dialRaw(peer);
  ASSERT_TRUE(u->ws);
  u->ws->Close();
  std::string frame = peer.ReadExactly(8);
  ASSERT_EQ(frame.size(), 8u);
  EXPECT_EQ(frame.substr(0, 2), bytes({0x88, 0x82}));
  EXPECT_EQ(static_cast<char>(frame[6] ^ frame[2]), '\x03');
  EXPECT_EQ(static_cast<char>(frame[7] ^ frame[3]), '\xE8');
  EXPECT_TRUE(peer.SeesEnd()) << "more than the close frame was written, or the connection stayed open";

  // Everything after Close fails quietly; a second Close is harmless.
  EXPECT_FALSE(u->ws->SendText("late"));
  EXPECT_FALSE(u->ws->ReadText(1s));
  u->ws->Close();
}

// ---- Frames the client reads -------------------------------------------------------

// Each case: what the peer sends (the 101 answer comes first, in the same
// write, so bytes right behind the answer must not be lost) and what
// ReadText gives. Catches an off-by-one at the 1 MiB limit, a sign error in
// the 64-bit length, a size test after the payload was read (those cases send
// no payload at all, so a reader that waited for one would time out instead),
// a message buffer that does not survive control frames, and a masked server
// frame left masked.
TEST(WsRead, FramesToText) {
  const std::string mib(kMaxFramePayload, 'm');
  struct Case {
    std::string name;
    std::string wire;
    std::string text;   // expected text, when err is empty
    std::string err;    // expected error text
  };
  const std::vector<Case> cases = {
      {"short text", serverFrame(0x81, "hi"), "hi", ""},
      {"empty text", serverFrame(0x81, ""), "", ""},
      {"16-bit length", serverFrame(0x81, std::string(300, 'x')), std::string(300, 'x'), ""},
      {"1 MiB in the 64-bit form", serverFrame(0x81, mib), mib, ""},
      {"one byte over 1 MiB, no payload sent",
       bytes({0x81, 127, 0, 0, 0, 0, 0, 0x10, 0, 1}), "", "message too large"},
      {"64-bit length with the top bit set", bytes({0x81, 127, 0x80, 0, 0, 0, 0, 0, 0, 5}), "",
       "message too large"},
      {"fragments adding up to over 1 MiB",
       serverFrame(0x01, mib) + bytes({0x80, 1}), "", "message too large"},
      {"three fragments", serverFrame(0x01, "Hel") + serverFrame(0x00, "lo ") + serverFrame(0x80, "world"),
       "Hello world", ""},
      {"binary frame skipped", serverFrame(0x82, "bin") + serverFrame(0x81, "text"), "text", ""},
      {"pong and reserved opcodes skipped",
       serverFrame(0x8A, "p") + serverFrame(0x83, "r") + serverFrame(0x8B, "c") + serverFrame(0x81, "t"), "t", ""},
      {"masked server frame", serverFrame(0x81, "masked text", "\x11\x22\x33\x44"), "masked text", ""},
      {"continuation without a start", serverFrame(0x80, "lone"), "lone", ""},
      {"text frame inside a message is appended",
       serverFrame(0x01, "a") + serverFrame(0x81, "b"), "ab", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer;
    auto u = dialRaw(peer, c.wire);
    ASSERT_TRUE(u->ws);
    auto got = u->ws->ReadText(3s);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->size(), c.text.size());
      EXPECT_TRUE(*got == c.text);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
}

TEST(WsRead, PingBetweenFragmentsIsAnsweredAndTheTextArrivesWhole) {
  RawPeer peer;
  auto u = dialRaw(peer);
  ASSERT_TRUE(u->ws);
  auto reading = std::async(std::launch::async, [&] { return u->ws->ReadText(5s); });
  peer.Write(serverFrame(0x01, "one,"));
  peer.Write(serverFrame(0x89, "ping-data"));
  auto pong = readClientFrame(peer);  // answered before the message is complete
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->head, bytes({0x8A, 0x89}));
  EXPECT_EQ(pong->payload, "ping-data");
  peer.Write(serverFrame(0x00, "two,") + serverFrame(0x80, "three"));
  auto got = reading.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "one,two,three");
}

TEST(WsRead, CloseFrameEndsTheStreamWithNothingWrittenBack) {
  RawPeer peer;
  auto u = dialRaw(peer, serverFrame(0x88, bytes({0x03, 0xE8})));
  ASSERT_TRUE(u->ws);
  auto got = u->ws->ReadText(3s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::kEndOfStream);
  EXPECT_TRUE(peer.Quiet(300ms)) << "ReadText wrote something in answer to the close frame";
}

TEST(WsRead, PeerGoneIsEndOfStream) {
  RawPeer peer;
  auto u = dialRaw(peer, bytes({0x81, 5, 'a'}));  // a frame cut short
  ASSERT_TRUE(u->ws);
  peer.CloseConn();
  auto got = u->ws->ReadText(3s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::kEndOfStream);
}

// The limit is per frame: a frame that does not complete in time fails, but
// a stream of pings, each within the limit, keeps the read going although
// together they take far longer than one limit.
TEST(WsRead, TimeLimitAppliesToEachFrame) {
  {
    SCOPED_TRACE("silence");
    RawPeer peer;
    auto u = dialRaw(peer);
    ASSERT_TRUE(u->ws);
    auto got = u->ws->ReadText(200ms);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::kTimeout);
  }
  {
    SCOPED_TRACE("a frame that stalls half way");
    RawPeer peer;
    auto u = dialRaw(peer, bytes({0x81, 10, 'a', 'b', 'c'}));
    ASSERT_TRUE(u->ws);
    auto got = u->ws->ReadText(300ms);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::kTimeout);
  }
  {
    SCOPED_TRACE("pings inside the limit");
    RawPeer peer;
    auto u = dialRaw(peer);
    ASSERT_TRUE(u->ws);
    // Ten pings 250 ms apart take 2.5 s; each comes 1.25 s inside the limit.
    auto reading = std::async(std::launch::async, [&] { return u->ws->ReadText(1500ms); });
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(250ms);
      peer.Write(serverFrame(0x89, "k"));
      ASSERT_TRUE(readClientFrame(peer));
    }
    peer.Write(serverFrame(0x81, "after pings"));
    auto got = reading.get();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, "after pings");
  }
}

// ---- The handshake -------------------------------------------------------------------

TEST(WsDial, UpgradeRequestByteForByte) {
  RawPeer peer;
  auto u = dialRaw(peer);
  ASSERT_TRUE(u->ws);
  const std::string key = headerValue(u->request, "Sec-Websocket-Key");
  ASSERT_EQ(key.size(), 24u);
  // 22 digits and "==": the Base64 form of 16 bytes.
  EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"), 22u);
  EXPECT_EQ(key.substr(22), "==");
  const std::string expected = "GET /api/sync/live HTTP/1.1\r\n"
                               "Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"
                               "User-Agent: QuorvexSync/1.0.4\r\n"
                               "Authorization: Bearer tok\r\n"
                               "Connection: Upgrade\r\n"
                               "Sec-Websocket-Key: " + key + "\r\n"
                               "Sec-Websocket-Version: 13\r\n"
                               "Upgrade: websocket\r\n"
                               "X-App-Version: 1.0.4\r\n"
                               "\r\n";
  EXPECT_EQ(u->request, expected);

  RawPeer second;
  auto again = dialRaw(second);
  EXPECT_NE(headerValue(again->request, "Sec-Websocket-Key"), key) << "handshake key not drawn anew";
}

// Catches a default port on the wrong scheme, a port kept in the TLS server
// name, a trailing "/" doubled into the target, and lost escapes or query.
TEST(WsDial, UrlParts) {
  struct Case {
    std::string server, path;
    bool secure;
    std::string host, hostPort, address, target;
  };
  const std::vector<Case> cases = {
      {"http://svc.example", "/api/sync/live", false, "svc.example", "svc.example", "svc.example:80",
       "/api/sync/live"},
      {"https://svc.example:8443/", "/api/sync/live", true, "svc.example", "svc.example:8443",
       "svc.example:8443", "/api/sync/live"},
      {"HTTPS://svc.example", "/api/sync/live", true, "svc.example", "svc.example", "svc.example:443",
       "/api/sync/live"},
      {"https://[::1]:9443", "/api/sync/live", true, "::1", "[::1]:9443", "[::1]:9443", "/api/sync/live"},
      {"http://[fe80::1]", "/x", false, "fe80::1", "[fe80::1]", "[fe80::1]:80", "/x"},
      {"http://user:pw@svc.example:81", "/x", false, "svc.example", "svc.example:81", "svc.example:81", "/x"},
      {"http://svc.example/base//", "/api/sync/live?v=1&w=a%20b#frag", false, "svc.example", "svc.example",
       "svc.example:80", "/base/api/sync/live?v=1&w=a%20b"},
      {"http://svc.example", "/a b/%C3%A9/é", false, "svc.example", "svc.example", "svc.example:80",
       "/a%20b/%C3%A9/%C3%A9"},
      {"ws://svc.example", "", false, "svc.example", "svc.example", "svc.example:80", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " + " + c.path);
    std::string s = c.server;
    while (!s.empty() && s.back() == '/') s.pop_back();
    auto u = parseURL(s + c.path);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->secure, c.secure);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->hostPort, c.hostPort);
    EXPECT_EQ(u->address, c.address);
    EXPECT_EQ(u->target, c.target);
  }
}

TEST(WsDial, BadUrlsOpenNothing) {
  for (std::string url : {"svc.example/api", "http//svc.example", "http://", "http://svc.example:8a0/x",
                          "http://svc.example/%zz", "http://svc.example/%4", "http://svc\nexample/",
                          "http://[::1/x", "1http://svc.example"}) {
    SCOPED_TRACE(url);
    auto r = dialWS(url, "", "tok");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("parse \"")) << r.error().text();
  }
}

// Answers other than 101: the body is read by its own framing, trimmed and
// cut at 2000 bytes, and becomes the ApiError's text. Catches an untrimmed or
// uncut body, a chunked body shown with its chunk sizes, and a status lost.
TEST(WsDial, RefusalsBecomeApiErrors) {
  const std::string big(3000, 'b');
  struct Case {
    std::string name, answer;
    int status;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {"401 padded", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 15\r\n\r\n  not paired \t\n", 401,
       "not paired"},
      {"403 empty", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", 403, ""},
      {"chunked", "HTTP/1.1 409 Conflict\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbusy\r\n6\r\n again\r\n0\r\n\r\n",
       409, "busy again"},
      {"to the end of the connection", "HTTP/1.1 500 Oops\r\n\r\n  broken\n", 500, "broken"},
      {"cut at 2000 bytes", "HTTP/1.1 400 Bad\r\nContent-Length: 3000\r\n\r\n" + big, 400,
       std::string(2000, 'b')},
      {"length header beyond the body", "HTTP/1.1 404 Not Found\r\nContent-Length: 50\r\n\r\nshort ", 404,
       "short"},
      {"200 is refused too", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer;
    auto dial = std::async(std::launch::async, [&] { return dialWS(peer.url(), "/api/sync/live", "tok"); });
    ASSERT_TRUE(peer.Accept());
    peer.ReadHead();
    peer.Write(c.answer);
    if (c.name == "to the end of the connection" || c.name == "length header beyond the body") peer.CloseConn();
    auto r = dial.get();
    ASSERT_FALSE(r);
    const ApiError* api = FindApiError(r.error());
    ASSERT_NE(api, nullptr) << r.error().text();
    EXPECT_EQ(api->Status, c.status);
    EXPECT_EQ(api->Msg, c.msg);
    EXPECT_EQ(api->Code, "");
    EXPECT_EQ(r.error().text(), c.msg);
    if (c.name != "to the end of the connection" && c.name != "length header beyond the body") {
      EXPECT_TRUE(peer.SeesEnd()) << "failed dial left the connection open";
    }
  }
}

// Waits for a dial that must fail with exactly text, and for the failed
// dial to have ended its connection to peer.
template <typename Dial>
void ExpectDialFailed(Dial& dial, RawPeer& peer, const std::string& text) {
  auto r = dial.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), text);
  EXPECT_TRUE(peer.SeesEnd());
}

// The accept key is compared byte for byte: a value right but for letter
// case, or none, is refused and the connection closed.
TEST(WsDial, WrongAcceptKey) {
  auto swapCase = [](std::string s) {
    for (char& c : s) {
      if (std::islower(static_cast<unsigned char>(c))) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        break;
      }
    }
    return s;
  };
  for (std::string kind : {"letter case", "missing", "garbage"}) {
    SCOPED_TRACE(kind);
    RawPeer peer;
    auto dial = std::async(std::launch::async, [&] { return dialWS(peer.url(), "/api/sync/live", "tok"); });
    ASSERT_TRUE(peer.Accept());
    std::string key = headerValue(peer.ReadHead(), "Sec-Websocket-Key");
    std::string good = acceptFor(key);
    if (kind == "letter case") {
      ASSERT_NE(swapCase(good), good);
      peer.Write(switching(swapCase(good)));
    } else if (kind == "missing") {
      peer.Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n");
    } else {
      peer.Write(switching("x"));
    }
    ASSERT_NO_FATAL_FAILURE(ExpectDialFailed(dial, peer, "bad websocket answer"));
  }
}

TEST(WsDial, AcceptHeaderNameInAnyCase) {
  RawPeer peer;
  auto dial = std::async(std::launch::async, [&] { return dialWS(peer.url(), "/api/sync/live", "tok"); });
  ASSERT_TRUE(peer.Accept());
  std::string key = headerValue(peer.ReadHead(), "Sec-Websocket-Key");
  peer.Write("HTTP/1.1 101 Switching Protocols\r\nsec-websocket-accept: " + acceptFor(key) + "\r\n\r\n");
  auto r = dial.get();
  EXPECT_TRUE(r) << r.error().text();
}

TEST(WsDial, NothingListening) {
  int port;
  {
    RawPeer gone;
    port = gone.port();
  }
  auto r = dialWS("http://127.0.0.1:" + std::to_string(port), "/api/sync/live", "tok");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("refused"), std::string::npos) << r.error().text();
}

TEST(WsDial, TokenWithLineBreakIsRefused) {
  RawPeer peer;
  auto r = dialWS(peer.url(), "/api/sync/live", "tok\r\nX-Evil: 1");
  ASSERT_FALSE(r);
  EXPECT_FALSE(peer.Accept(200ms)) << "a connection was opened for a token that cannot be sent";
}

// ---- Proxies ------------------------------------------------------------------------

// The proxy gets exactly a CONNECT for the target address; any answer but
// 200 (or one that is not HTTP) is "proxy refused the connection".
TEST(WsProxy, RefusedConnect) {
  for (std::string answer : {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
                             "HTTP/1.1 201 Created\r\n\r\n", "SSH-2.0-nonsense\r\n\r\n"}) {
    SCOPED_TRACE(answer);
    EnvGuard env;
    clearProxyEnv(env);
    RawPeer proxy;
    env.Set("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
    auto dial = std::async(std::launch::async,
                           [&] { return dialWS("http://svc.example:8080", "/api/sync/live", "tok"); });
    ASSERT_TRUE(proxy.Accept());
    EXPECT_EQ(proxy.ReadHead(), "CONNECT svc.example:8080 HTTP/1.1\r\nHost: svc.example:8080\r\n\r\n");
    proxy.Write(answer);
    ASSERT_NO_FATAL_FAILURE(ExpectDialFailed(dial, proxy, "proxy refused the connection"));
  }
}

// After a 200 the tunnel carries the upgrade; the default port is added to
// the CONNECT target but not to the Host header.
TEST(WsProxy, TunnelCarriesTheUpgrade) {
  EnvGuard env;
  clearProxyEnv(env);
  RawPeer proxy;
  env.Set("http_proxy", "127.0.0.1:" + std::to_string(proxy.port()));  // no scheme: taken as http://
  auto dial = std::async(std::launch::async, [&] { return dialWS("http://svc.example", "/api/sync/live", "tok"); });
  ASSERT_TRUE(proxy.Accept());
  EXPECT_EQ(proxy.ReadHead(), "CONNECT svc.example:80 HTTP/1.1\r\nHost: svc.example:80\r\n\r\n");
  proxy.Write("HTTP/1.1 200 Connection established\r\n\r\n");
  std::string req = proxy.ReadHead();
  EXPECT_TRUE(req.starts_with("GET /api/sync/live HTTP/1.1\r\nHost: svc.example\r\n")) << req;
  proxy.Write(switching(acceptFor(headerValue(req, "Sec-Websocket-Key"))) + serverFrame(0x81, "through"));
  auto r = dial.get();
  ASSERT_TRUE(r) << r.error().text();
  auto got = (*r)->ReadText(3s);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "through");
}

TEST(WsProxy, ProxyWithoutPortFailsAtTheTcpStep) {
  EnvGuard env;
  clearProxyEnv(env);
  env.Set("HTTPS_PROXY", "http://127.0.0.1");
  auto r = dialWS("https://svc.example", "/api/sync/live", "tok");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("missing port"), std::string::npos) << r.error().text();
}

TEST(WsProxy, LoopbackTargetGoesDirect) {
  EnvGuard env;
  clearProxyEnv(env);
  env.Set("HTTP_PROXY", "http://127.0.0.1:1");  // would be refused
  RawPeer peer;
  auto u = dialRaw(peer);
  EXPECT_TRUE(u->ws);
}

}  // namespace
}  // namespace qv
