// page_request: framing, capped body reads and connection budgets of the
// page server (see page_request.h).

#include "page_request.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "ascii.h"

namespace qv {

namespace {

// Judges a request body's framing from its headers, then reads the body through a counter, so a
// chunked body that declares no length meets the same limit. Refusals set this per-thread flag;
// the connection loop in page_server.cpp takes it after each request and stops reusing the
// connection. Below the parser, BoundedStream counts raw bytes, framing included.
thread_local bool closeAfterAnswer = false;

// A part of a multipart body counts its name, file name and type, and this
// much for the rest of its header, so that endless empty parts are bounded.
constexpr size_t kPartHeaderCost = 256;

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

BodyFrame CheckBodyFrame(const httplib::Request& req, size_t limit) {
  const size_t lengths = req.get_header_value_count("Content-Length");
  const size_t codings = req.get_header_value_count("Transfer-Encoding");
  if (lengths > 1 || codings > 1 || (lengths == 1 && codings == 1)) return {.refuse = 400};
  if (codings == 1) {
    if (ToLowerAscii(req.get_header_value("Transfer-Encoding")) != "chunked") return {.refuse = 400};
    return {.body = true};
  }
  if (lengths == 0) return {};
  const std::string length = req.get_header_value("Content-Length");
  if (!allDigits(length)) return {.refuse = 400};  // "-1", "+5", "0x10", ""
  // Leading zeros aside, more digits than the limit has is over it, however
  // many there are.
  std::string_view digits(length);
  // All zeros, as in "000", leave digits empty, so n stays 0 and no body is expected.
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  // With kMaxPageBody (10485760, 8 digits) a 9-digit length stops here, so the loop below cannot
  // overflow n; 99999999 passes and is refused by value.
  if (digits.size() > std::to_string(limit).size()) return {.refuse = 413};
  uint64_t n = 0;
  for (char c : digits) n = n * 10 + static_cast<uint64_t>(c - '0');
  if (n > limit) return {.refuse = 413};
  return {.body = n > 0};
}

int ReadFormBody(const httplib::ContentReader& reader, httplib::Request& req, size_t limit) {
  size_t got = 0;
  bool over = false;
  auto take = [&](size_t n) {
    // got never exceeds limit, so this subtraction cannot wrap, as got + n might. With limit 10
    // and got 8, 2 more bytes pass and 3 do not.
    if (n > limit - got) {
      over = true;
      return false;
    }
    got += n;
    return true;
  };
  bool ok;
  if (req.is_multipart_form_data()) {
    httplib::MultipartFormDataMap::iterator cur = req.files.end();
    ok = reader(
        [&](const httplib::MultipartFormData& part) {
          if (!take(kPartHeaderCost + part.name.size() + part.filename.size() +
                    part.content_type.size())) {
            return false;
          }
          cur = req.files.emplace(part.name, part);
          return true;
        },
        [&](const char* data, size_t n) {
          // Content before any part header fails without setting over, and so ends as 400.
          if (cur == req.files.end() || !take(n)) return false;
          cur->second.content.append(data, n);
          return true;
        });
  } else {
    ok = reader([&](const char* data, size_t n) {
      if (!take(n)) return false;
      req.body.append(data, n);
      return true;
    });
  }
  // Tested first because stopping the reader over the limit also makes ok false.
  if (over) return 413;
  return ok ? 0 : 400;
}

void RefuseRequest(httplib::Response& res, int status) {
  const char* text = status == 413 ? "request too large" : status == 500 ? "internal error" : "bad request";
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Connection", "close");
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
  CloseAfterAnswer();
}

void CloseAfterAnswer() { closeAfterAnswer = true; }

// Clearing on read keeps the wish from reaching the thread's next request.
bool TakeCloseAfterAnswer() { return std::exchange(closeAfterAnswer, false); }

ssize_t BoundedStream::read(char* ptr, size_t size) {
  if (used_ >= budget_) {
    exhausted_ = true;
    return -1;
  }
  // Clipping keeps used_ within budget_: with 10 bytes left, a 4096-byte read asks for 10, and
  // only the following read sets exhausted_.
  ssize_t n = inner_.read(ptr, std::min(size, budget_ - used_));
  if (n > 0) used_ += static_cast<size_t>(n);
  return n;
}

}  // namespace qv
