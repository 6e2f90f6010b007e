// ws: the live line's WebSocket client; see ws.h.
#include "ws.h"

#include <algorithm>
#include <array>
#include <string>

#include "app.h"
#include "ascii.h"
#include "platform_tls.h"
#include "proxy.h"
#include "text.h"
#include "url.h"

namespace qv {
namespace {

using std::chrono::seconds;

// Each limit is added to the clock when its own step starts, so the steps are bounded one by one.
// A dial over TLS through a proxy may spend 20 s on the proxy's answer, then 15 s on the
// handshake, then 20 s on the upgrade, besides the TCP connect.
constexpr seconds kTLSHandshakeLimit{15};
constexpr seconds kUpgradeLimit{20};
constexpr seconds kFrameWriteLimit{20};
constexpr seconds kProxyAnswerLimit{20};
constexpr size_t kMaxRefusalBody = 2000;
constexpr std::string_view kAcceptSuffix = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

Result<> randomBytes(unsigned char* dst, size_t n) { return platform::RandomBytes(dst, n); }

// The value the server must answer for key: the SHA-1 of the key's Base64 text, not of the 16
// bytes behind it, followed by the suffix that RFC 6455 fixes. The digest's 20 bytes make 28
// characters.
std::string acceptKey(std::string_view key) {
  std::string in(key);
  in += kAcceptSuffix;
  const auto digest = platform::Sha1(in);
  return Base64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Characters that may stand in a path as they are, besides the unreserved
// ones; all others are escaped. "%" stays: the escapes already there are
// checked and kept.
constexpr std::string_view kPathPunct = "!$&'()*+,;=:@/%";

// n is 2 or 8 here; more than 8 would push the first bytes out of v. The bytes 01 2C give 1 * 256
// + 44 = 300.
uint64_t bigEndian(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  std::string out;
  // Every started group of three bytes becomes four characters: 16 bytes make (16 + 2) / 3 = 6
  // groups, so 24 characters.
  out.reserve(4 * ((n + 2) / 3));
  for (size_t i = 0; i < n; i += 3) {
    // The last group may hold only one or two bytes. The missing low bits stay zero in v and "="
    // stands for each missing byte: the single byte "M" (0x4D) gives the indexes 19 and 16, so
    // "TQ==".
    const size_t k = std::min<size_t>(3, n - i);
    uint32_t v = uint32_t{data[i]} << 16;
    if (k > 1) v |= uint32_t{data[i + 1]} << 8;
    if (k > 2) v |= data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += k > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out += k > 2 ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// ---- URL ----------------------------------------------------------------------

Result<wsURL> parseURL(std::string_view url) {
  Result<URL> parsed = ParseURL(url);
  if (!parsed) return Fail(parsed.error());
  wsURL u;
  u.secure = parsed->scheme == "https";
  u.host = parsed->host;
  u.hostPort = parsed->hostPort;
  // An IPv6 address needs its brackets back before a port is added: host "::1" with https gives
  // "[::1]:443". u.host stays bare for the TLS handshake.
  const std::string bare = parsed->bracketed ? "[" + u.host + "]" : u.host;
  u.address = bare + ":" + (parsed->port.empty() ? DefaultPort(parsed->scheme) : parsed->port);

  const std::string_view path = parsed->path;
  for (size_t i = 0; i < path.size(); ++i) {
    // The bounds test comes first, so that an escape cut off by the end is refused without reading
    // past it: in "/a%2" the "%" is at 2 and 2 + 2 >= 4. PercentEncode lets "%" through, so a
    // broken escape has to be caught here.
    if (path[i] == '%' && (i + 2 >= path.size() || HexValue(path[i + 1]) < 0 || HexValue(path[i + 2]) < 0)) {
      return Fail("parse \"" + std::string(url) + "\": invalid URL escape \"" +
                  std::string(path.substr(i, 3)) + "\"");
    }
  }
  u.target = PercentEncode(path, kPathPunct);
  if (u.target.empty()) u.target = "/";
  if (!parsed->query.empty()) u.target += "?" + parsed->query;
  return u;
}

// ---- Frames -------------------------------------------------------------------

wsConn::wsConn(std::unique_ptr<net::Conn> c, std::unique_ptr<net::BufReader> br)
    : c_(std::move(c)), br_(std::move(br)) {}

Result<> wsConn::writeFrame(uint8_t opcode, std::string_view payload) {
  MutexLock l(wmu);
  return writeFrameLocked(opcode, payload);
}

Result<> wsConn::writeFrameLocked(uint8_t opcode, std::string_view payload) {
  const size_t n = payload.size();
  std::string frame;
  // 14 is the longest header: 2 fixed bytes, 8 of extended length and 4 of masking key.
  frame.reserve(14 + n);
  frame += static_cast<char>(0x80 | (opcode & 0x0F));
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n <= 65535) {
    // 0xFE is the mask bit with length code 126, which announces a two-byte length: 300 bytes are
    // written as FE 01 2C.
    frame += static_cast<char>(0xFE);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xFF);
  } else {
    // 0xFF is the mask bit with length code 127, which announces eight length bytes. The length is
    // widened to 64 bits first, as a shift by 56 would be undefined on a 32-bit size_t.
    frame += static_cast<char>(0xFF);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((uint64_t{n} >> shift) & 0xFF);
  }
  unsigned char key[4];
  if (auto r = randomBytes(key, sizeof key); !r) return r;
  frame.append(reinterpret_cast<const char*>(key), sizeof key);
  const size_t start = frame.size();
  frame.append(payload);
  // Only the copy inside the frame is masked, so the caller's payload stays as it was. The key
  // index starts at 0 with the first payload byte, as the receiver counts it.
  for (size_t i = 0; i < n; ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ key[i % 4]);
  c_->SetWriteDeadline(net::Clock::now() + kFrameWriteLimit);
  return c_->Write(frame);
}

Result<> wsConn::SendText(std::string_view text) { return writeFrame(1, text); }

// message lives across the rounds of the loop, so a ping between two fragments is answered without
// disturbing what was gathered. Only a text or continuation frame with FIN returns it; on an error
// the fragments are dropped.
Result<std::string> readMessage(net::BufReader& br, const std::function<void()>& startFrame,
                                const std::function<void(std::string_view)>& pong) {
  std::string message;
  for (;;) {
    startFrame();
    unsigned char head[2];
    if (auto r = br.ReadFull(reinterpret_cast<char*>(head), 2); !r) return Fail(r.error());
    const int opcode = head[0] & 0x0F;
    const bool fin = (head[0] & 0x80) != 0;
    const bool masked = (head[1] & 0x80) != 0;
    uint64_t length = head[1] & 0x7F;
    if (length >= 126) {
      unsigned char ext[8];
      size_t k = length == 126 ? 2 : 8;
      if (auto r = br.ReadFull(reinterpret_cast<char*>(ext), k); !r) return Fail(r.error());
      length = bigEndian(ext, k);
    }
    // Decided before anything is reserved or read for the payload.
    const bool data = opcode == 0 || opcode == 1;
    // This test precedes every append, so message.size() never exceeds kMaxMessage and the
    // subtraction cannot wrap. With 1,000,000 bytes gathered, the next text fragment may hold at
    // most 48,576; a ping is held to kMaxFramePayload alone.
    if (length > kMaxFramePayload || (data && length > kMaxMessage - message.size())) {
      return Fail("message too large");
    }
    unsigned char key[4] = {0, 0, 0, 0};
    // The four key bytes stand between the length and the payload; left unread, they would be
    // taken for payload.
    if (masked) {
      if (auto r = br.ReadFull(reinterpret_cast<char*>(key), 4); !r) return Fail(r.error());
    }
    std::string payload(static_cast<size_t>(length), '\0');
    if (auto r = br.ReadFull(payload.data(), payload.size()); !r) return Fail(r.error());
    if (masked) {
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
    }
    switch (opcode) {
      case 0:
      case 1:
        message += payload;
        if (fin) return message;
        break;
      case 8:
        return Fail("EOF", ErrorKind::kEndOfStream);
      case 9:
        pong(payload);
        break;
      default:
        break;  // binary, reserved and pong frames are skipped
    }
  }
}

Result<std::string> wsConn::ReadText(std::chrono::milliseconds timeout) {
  // timeout bounds one frame, not the whole call: every frame, a ping too, sets the deadline anew.
  // The pong is written on the reader's thread under wmu, and a failure to write it does not end
  // the read.
  return readMessage(
      *br_, [&] { c_->SetReadDeadline(net::Clock::now() + timeout); },
      [&](std::string_view payload) { (void)writeFrame(10, payload); });
}

void wsConn::Close() {
  // Held already here, hence writeFrameLocked and not writeFrame. The payload 03 E8 is 1000 with
  // the high byte first.
  MutexLock l(wmu);
  (void)writeFrameLocked(8, std::string_view("\x03\xE8", 2));
  c_->Close();  // never blocks
}

// ---- Dial -----------------------------------------------------------------------

namespace {

// Opens a TCP tunnel to address through the proxy at proxyHostPort.
Result<std::unique_ptr<net::Conn>> dialThroughProxy(const std::string& proxyHostPort,
                                                    const std::string& address) {
  auto conn = net::Conn::Dial(proxyHostPort);
  if (!conn) return Fail(conn.error());
  auto& c = **conn;
  c.SetDeadline(net::Clock::now() + kProxyAnswerLimit);
  // A write failure shows as a missing answer below.
  (void)c.Write("CONNECT " + address + " HTTP/1.1\r\nHost: " + address + "\r\n\r\n");
  // br ends with this function, and with it anything it read ahead. The tunnel loses nothing by
  // that while the far side waits to be spoken to, as it does in TLS and in the upgrade, where the
  // client speaks first.
  net::BufReader br(c);
  auto answer = net::ReadHttpAnswer(br);
  if (!answer || answer->status != 200) return Fail("proxy refused the connection");
  c.SetDeadline(net::kNoDeadline);
  return conn;
}

}  // namespace

Result<std::shared_ptr<wsConn>> dialWS(std::string_view server, std::string_view path,
                                       std::string_view token) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  const std::string full = std::string(server) + std::string(path);
  auto url = parseURL(full);
  if (!url) return Fail(url.error());
  // The token goes into a header line; a line break in it would let it add
  // headers of its own.
  if (std::any_of(token.begin(), token.end(), [](char ch) {
        // Where char is signed, the bytes of a UTF-8 letter are negative and would count as below
        // 0x20 without the cast.
        auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7f;
      })) {
    return Fail("invalid token: control character");
  }

  std::string proxyHostPort;
  // The same decision as the service client's: the environment, else (on
  // Windows) the user's system proxy settings.
  if (std::string proxy = ProxyForUrl(full); !proxy.empty()) {
    if (auto pu = parseURL(proxy)) proxyHostPort = pu->hostPort;
  }
  auto conn = proxyHostPort.empty() ? net::Conn::Dial(url->address)
                                    : dialThroughProxy(proxyHostPort, url->address);
  if (!conn) return Fail(conn.error());
  std::unique_ptr<net::Conn> c = std::move(*conn);

  if (url->secure) {
    // Must come before the request, which carries the token. Through a proxy the handshake runs
    // inside the tunnel and still names the service's host, not the proxy.
    if (auto r = c->StartTLS(url->host, net::Clock::now() + kTLSHandshakeLimit); !r) return Fail(r.error());
  }

  unsigned char raw[16];
  if (auto r = randomBytes(raw, sizeof raw); !r) return Fail(r.error());
  const std::string key = Base64(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));

  // One deadline for sending the request, reading the answer and, after a refusal, reading its
  // body.
  c->SetDeadline(net::Clock::now() + kUpgradeLimit);
  std::string req;
  req += "GET " + url->target + " HTTP/1.1\r\n";
  req += "Host: " + url->hostPort + "\r\n";
  req += "User-Agent: " + std::string(UserAgent) + "\r\n";
  req += "Authorization: Bearer " + std::string(token) + "\r\n";
  req += "Connection: Upgrade\r\n";
  req += "Sec-Websocket-Key: " + key + "\r\n";
  req += "Sec-Websocket-Version: 13\r\n";
  req += "Upgrade: websocket\r\n";
  req += "X-App-Version: " + std::string(AppVersion) + "\r\n";
  req += "\r\n";
  if (auto r = c->Write(req); !r) return Fail(r.error());

  // br reads from the Conn object itself, which stays in place when the pointer c is moved into
  // the wsConn.
  auto br = std::make_unique<net::BufReader>(*c);
  auto answer = net::ReadHttpAnswer(*br);
  if (!answer) return Fail(answer.error());
  if (answer->status != 101) {
    std::string body = net::ReadHttpBodyPrefix(*br, *answer, kMaxRefusalBody);
    return Fail(Error::Api(ApiError{answer->status, std::string(TrimSpace(body)), ""}));
  }
  // Only an answer computed from this dial's random key passes, so a 101 alone is not enough.
  if (answer->Header("Sec-WebSocket-Accept") != acceptKey(key)) return Fail("bad websocket answer");
  // The upgrade's deadline would otherwise strike later in the open connection; from here ReadText
  // and writeFrame set their own.
  c->SetDeadline(net::kNoDeadline);
  return std::make_shared<wsConn>(std::move(c), std::move(br));
}

}  // namespace qv
