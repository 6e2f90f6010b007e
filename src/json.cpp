#include "json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <system_error>

#include "ascii.h"
#include "text.h"

namespace qv::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// What a byte needs in a string literal: 0 nothing, 1 an escape, 2 a check of
// the UTF-8 sequence it starts.
constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  for (int c : {'"', '\\', '<', '>', '&'}) t[c] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

char* WriteQuoted(char* out, std::string_view s) {
  const char* const data = s.data();
  const size_t size = s.size();
  auto put = [&out](const char* text, size_t n) {
    std::memcpy(out, text, n);
    out += n;
  };
  *out++ = '"';
  size_t start = 0;  // start of the run of bytes copied unchanged
  size_t i = 0;
  for (;;) {
    // Most bytes of a path need nothing; skip them in one go.
    while (i < size && kByteClass[static_cast<unsigned char>(data[i])] == 0) ++i;
    if (i == size) break;
    const auto c = static_cast<unsigned char>(data[i]);
    if (c >= 0x80) {
      const size_t n = Utf8Length(s, i);
      if (n == 0) {
        put(data + start, i - start);
        put("\\ufffd", 6);
        start = ++i;
        continue;
      }
      // U+2028 and U+2029 break JavaScript string literals.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(data[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(data[i + 2]) & 0xFE) == 0xA8) {
        put(data + start, i - start);
        put(static_cast<unsigned char>(data[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
        i += 3;
        start = i;
        continue;
      }
      i += n;
      continue;
    }
    put(data + start, i - start);
    switch (c) {
      case '"': put("\\\"", 2); break;
      case '\\': put("\\\\", 2); break;
      case '\b': put("\\b", 2); break;
      case '\f': put("\\f", 2); break;
      case '\n': put("\\n", 2); break;
      case '\r': put("\\r", 2); break;
      case '\t': put("\\t", 2); break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        put(u, 6);
      }
    }
    start = ++i;
  }
  put(data + start, size - start);
  *out++ = '"';
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  const size_t old = out.size();
  out.resize_and_overwrite(old + MaxQuotedSize(s.size()), [&](char* buf, size_t) {
    return static_cast<size_t>(WriteQuoted(buf + old, s) - buf);
  });
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

void Writer::Newline(size_t depth) {
  out_.push_back('\n');
  out_.append(depth, ' ');
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_.push_back(',');
  if (indented_) Newline(counts_.size());
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  counts_.push_back(0);
  return *this;
}

Writer& Writer::Close(char bracket) {
  const bool any = counts_.back() > 0;
  counts_.pop_back();
  if (indented_ && any) Newline(counts_.size());
  out_.push_back(bracket);
  return *this;
}

Writer& Writer::EndObject() { return Close('}'); }

Writer& Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  counts_.push_back(0);
  return *this;
}

Writer& Writer::EndArray() { return Close(']'); }

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_.append(indented_ ? ": " : ":");
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(res.ptr - buf));
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_.append("null");
  return *this;
}

Writer& Writer::StringListOrNull(const std::vector<std::string>& list) {
  if (list.empty()) return Null();
  BeginArray();
  for (const auto& s : list) String(s);
  return EndArray();
}

Result<nlohmann::json> Parse(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    // Without exceptions nlohmann gives no message; name the common cases.
    return Fail(text.empty() ? "unexpected end of JSON input" : "invalid JSON");
  }
  return doc;
}

const nlohmann::json* Find(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFoldAscii(it.key(), key)) return &*it;
  }
  return nullptr;
}

ObjectReader::ObjectReader(const nlohmann::json& obj) : obj_(obj), is_object_(obj.is_object()) {}

void ObjectReader::Mismatch(std::string_view key, std::string_view want) {
  std::string m = "json: cannot read \"";
  m.append(key);
  m.append("\" as ");
  m.append(want);
  mismatches_.push_back(std::move(m));
}

void ObjectReader::String(std::string_view key, std::string& out) {
  const nlohmann::json* v = Find(obj_, key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return Mismatch(key, "text");
  out = v->get_ref<const std::string&>();
}

void ObjectReader::Int(std::string_view key, int64_t& out) {
  const nlohmann::json* v = Find(obj_, key);
  if (v == nullptr || v->is_null()) return;
  // is_number_integer() is also true for unsigned values, which nlohmann uses
  // for every non-negative number; those above INT64_MAX must not wrap.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(v->get<uint64_t>());
    } else {
      Mismatch(key, "a whole number");
    }
  } else if (v->is_number_integer()) {
    out = v->get<int64_t>();
  } else {
    Mismatch(key, "a whole number");
  }
}

void ObjectReader::Bool(std::string_view key, bool& out) {
  const nlohmann::json* v = Find(obj_, key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_boolean()) return Mismatch(key, "a boolean");
  out = v->get<bool>();
}

void ObjectReader::StringList(std::string_view key, std::vector<std::string>& out) {
  const nlohmann::json* v = Find(obj_, key);
  if (v == nullptr) return;
  if (v->is_null()) {
    out.clear();
    return;
  }
  if (!v->is_array()) return Mismatch(key, "a list of texts");
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_string()) return Mismatch(key, "a list of texts");
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
}

Error ObjectReader::error() const {
  if (!is_object_) return Error("json: not an object");
  return Error(mismatches_.empty() ? std::string("json: no error") : mismatches_.front());
}

}  // namespace qv::json

namespace qv::json {
namespace {

// Bytes that a string holds as they are: printable ASCII but '"' and '\\'.
constexpr std::array<bool, 256> kPlainInString = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

class StreamParser {
 public:
  StreamParser(ByteSource* src, std::string_view text, StreamHandler& h) : src_(src), h_(h) {
    if (src_ == nullptr) {
      base_ = p_ = text.data();
      end_ = text.data() + text.size();
    } else {
      buf_.resize(kChunk);
      base_ = p_ = end_ = buf_.data();
    }
  }

  Result<> Run() {
    if (!Fill()) return Stop();
    // A byte order mark, as some editors write one.
    if (Peek() == 0xEF) {
      Advance();
      if (Next() != 0xBB || Next() != 0xBF) return Stop();
    }
    enum class State { kValue, kKey, kAfterValue };
    State state = State::kValue;
    for (;;) {
      switch (state) {
        case State::kValue: {
          SkipSpace();
          const int c = Peek();
          if (c == '{' || c == '[') {
            Advance();
            const bool object = c == '{';
            object ? h_.BeginObject() : h_.BeginArray();
            SkipSpace();
            if (Peek() == (object ? '}' : ']')) {
              Advance();
              object ? h_.EndObject() : h_.EndArray();
              state = State::kAfterValue;
            } else {
              stack_.push_back(static_cast<char>(c));
              state = object ? State::kKey : State::kValue;
            }
            continue;
          }
          if (!Scalar(c)) return Stop();
          state = State::kAfterValue;
          continue;
        }
        case State::kKey: {
          SkipSpace();
          if (Peek() != '"') return Stop();
          Advance();
          if (!StringBody()) return Stop();
          h_.Key(str_);
          SkipSpace();
          if (Peek() != ':') return Stop();
          Advance();
          state = State::kValue;
          continue;
        }
        case State::kAfterValue: {
          SkipSpace();
          const int c = Peek();
          if (stack_.empty()) {
            if (c != kEnd) return Stop();
            if (error_) return Fail(*error_);
            return {};
          }
          const bool object = stack_.back() == '{';
          if (c == ',') {
            Advance();
            state = object ? State::kKey : State::kValue;
          } else if (c == (object ? '}' : ']')) {
            Advance();
            stack_.pop_back();
            object ? h_.EndObject() : h_.EndArray();
          } else {
            return Stop();
          }
          continue;
        }
      }
    }
  }

 private:
  static constexpr size_t kChunk = 64 * 1024;
  static constexpr int kEnd = -1;

  // Makes p_ < end_ unless the input is exhausted; false then.
  bool Fill() {
    if (p_ < end_) return true;
    if (src_ == nullptr) return false;
    offset_ += static_cast<size_t>(end_ - base_);
    base_ = p_ = end_ = buf_.data();
    auto n = src_->Read(buf_.data(), buf_.size());
    if (!n || *n == 0) {
      if (!n) error_ = n.error();
      src_ = nullptr;
      return false;
    }
    end_ = p_ + *n;
    return true;
  }

  int Peek() { return Fill() ? static_cast<unsigned char>(*p_) : kEnd; }
  void Advance() { ++p_; }
  int Next() {
    if (!Fill()) return kEnd;
    return static_cast<unsigned char>(*p_++);
  }

  void SkipSpace() {
    for (;;) {
      while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
      if (p_ < end_ || !Fill()) return;
    }
  }

  Error Failure() {
    if (error_) return *error_;
    const size_t at = Offset();
    if (Peek() == kEnd) return Error("json: unexpected end of input at byte " + std::to_string(at));
    return Error("json: invalid character at byte " + std::to_string(at));
  }
  std::unexpected<Error> Stop() { return Fail(Failure()); }

  size_t Offset() const { return offset_ + static_cast<size_t>(p_ - base_); }

  bool Literal(const char* rest) {
    for (; *rest != '\0'; ++rest) {
      if (Peek() != static_cast<unsigned char>(*rest)) return false;
      Advance();
    }
    return true;
  }

  bool Scalar(int c) {
    switch (c) {
      case '"':
        Advance();
        if (!StringBody()) return false;
        h_.String(str_);
        return true;
      case 't':
        if (!Literal("true")) return false;
        h_.Bool(true);
        return true;
      case 'f':
        if (!Literal("false")) return false;
        h_.Bool(false);
        return true;
      case 'n':
        if (!Literal("null")) return false;
        h_.Null();
        return true;
      default:
        return Number(c);
    }
  }

  static bool IsDigit(int c) { return c >= '0' && c <= '9'; }

  bool Number(int c) {
    num_.clear();
    const bool negative = c == '-';
    if (negative) {
      Take();
      c = Peek();
    }
    if (!IsDigit(c)) return false;
    uint64_t value = 0;
    bool fits = true;
    if (c == '0') {
      Take();
    } else {
      while (IsDigit(c = Peek())) {
        const auto d = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - d) / 10) fits = false;
        value = value * 10 + d;
        Take();
      }
    }
    bool integral = true;
    if (Peek() == '.') {
      Take();
      if (!IsDigit(Peek())) return false;
      while (IsDigit(Peek())) Take();
      integral = false;
    }
    if (c = Peek(); c == 'e' || c == 'E') {
      Take();
      if (c = Peek(); c == '+' || c == '-') Take();
      if (!IsDigit(Peek())) return false;
      while (IsDigit(Peek())) Take();
      integral = false;
    }
    constexpr auto kMax = static_cast<uint64_t>(INT64_MAX);
    if (integral && fits && value <= kMax + (negative ? 1 : 0)) {
      // -(2^63) does not fit a positive int64; build it from its magnitude.
      h_.Integer(negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value));
      return true;
    }
    // nlohmann reads other numbers as doubles and rejects those beyond the
    // double range (not those that merely round to zero); so do we.
    double d = 0;
    const auto res = std::from_chars(num_.data(), num_.data() + num_.size(), d);
    if (std::isinf(d) || (res.ec == std::errc::result_out_of_range && !Tiny(num_))) return false;
    h_.OtherNumber();
    return true;
  }

  // Advances over one byte of a number, keeping it in num_.
  void Take() {
    num_.push_back(*p_);
    ++p_;
  }

  // True when the number text n (valid JSON) is below 1 in magnitude by its
  // decimal exponent, so that a range error means underflow, not overflow.
  static bool Tiny(std::string_view n) {
    if (n.front() == '-') n.remove_prefix(1);
    const size_t e = n.find_first_of("eE");
    const std::string_view mant = n.substr(0, e);
    int64_t exp = 0;
    if (e != std::string_view::npos) {
      std::string_view x = n.substr(e + 1);
      const bool neg = x.front() == '-';
      if (x.front() == '+' || x.front() == '-') x.remove_prefix(1);
      for (char ch : x) exp = std::min<int64_t>(exp * 10 + (ch - '0'), int64_t{1} << 40);
      if (neg) exp = -exp;
    }
    // The decimal position of the first non-zero digit.
    const size_t dot = mant.find('.');
    const std::string_view ip = mant.substr(0, dot);
    int64_t lead;
    if (ip != "0") {
      lead = static_cast<int64_t>(ip.size()) - 1;
    } else {
      const std::string_view fp = dot == std::string_view::npos ? "" : mant.substr(dot + 1);
      const size_t nz = fp.find_first_not_of('0');
      if (nz == std::string_view::npos) return true;  // zero
      lead = -static_cast<int64_t>(nz) - 1;
    }
    return lead + exp < 0;
  }

  int Hex4() {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int c = Next();
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        if (c != kEnd) --p_;  // point the error at the bad digit
        return -1;
      }
      v = v * 16 + d;
    }
    return v;
  }

  // The rest of a string after its opening quote, decoded into str_.
  bool StringBody() {
    str_.clear();
    for (;;) {
      if (!Fill()) return false;
      const char* run = p_;
      while (p_ < end_ && kPlainInString[static_cast<unsigned char>(*p_)]) ++p_;
      str_.append(run, static_cast<size_t>(p_ - run));
      if (p_ == end_) continue;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++p_;
        if (!Escape()) return false;
        continue;
      }
      Utf8Sequence(c);
    }
  }

  bool Escape() {
    const int c = Next();
    switch (c) {
      case '"': str_.push_back('"'); return true;
      case '\\': str_.push_back('\\'); return true;
      case '/': str_.push_back('/'); return true;
      case 'b': str_.push_back('\b'); return true;
      case 'f': str_.push_back('\f'); return true;
      case 'n': str_.push_back('\n'); return true;
      case 'r': str_.push_back('\r'); return true;
      case 't': str_.push_back('\t'); return true;
      case 'u': break;
      default:
        if (c != kEnd) --p_;
        return false;
    }
    const int hi = Hex4();
    if (hi < 0) return false;
    if (hi >= 0xDC00 && hi <= 0xDFFF) return false;  // a low surrogate alone
    if (hi < 0xD800 || hi > 0xDBFF) {
      AppendUtf8(str_, static_cast<char32_t>(hi));
      return true;
    }
    // A high surrogate must be followed by an escaped low one.
    if (Next() != '\\' || Next() != 'u') return false;
    const int lo = Hex4();
    if (lo < 0xDC00 || lo > 0xDFFF) return false;
    AppendUtf8(str_, 0x10000 + ((static_cast<char32_t>(hi) - 0xD800) << 10) +
                         (static_cast<char32_t>(lo) - 0xDC00));
    return true;
  }

  // One character starting with c (>= 0x80). A valid sequence is kept; a
  // byte that starts none is read as U+FFFD, as the writer writes such bytes,
  // and so is each continuation byte taken after it, since none of them
  // starts a sequence either. The byte that broke the sequence is read afresh.
  void Utf8Sequence(unsigned char c) {
    const Utf8Lead lead = Utf8LeadOf(c);
    ++p_;
    char seq[4] = {static_cast<char>(c)};
    size_t have = 1;
    int lo = lead.lo, hi = lead.hi;
    for (; have < lead.n; ++have) {
      const int b = Peek();
      if (b < lo || b > hi) break;
      seq[have] = static_cast<char>(b);
      Advance();
      lo = 0x80;
      hi = 0xBF;
    }
    if (lead.n != 0 && have == lead.n) {
      str_.append(seq, have);
      return;
    }
    for (size_t k = 0; k < have; ++k) str_.append(kReplacementUtf8);
  }

  ByteSource* src_;
  StreamHandler& h_;
  std::vector<char> buf_;
  const char* base_ = nullptr;  // start of the chunk in hand
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  size_t offset_ = 0;  // bytes of the input before base_
  std::optional<Error> error_;
  std::string str_;          // the string being read
  std::string num_;          // the number being read
  std::vector<char> stack_;  // '{' or '[' per open container
};

}  // namespace

Result<> ParseStream(ByteSource& src, StreamHandler& h) {
  StreamParser parser(&src, {}, h);
  return parser.Run();
}

Result<> ParseStream(std::string_view text, StreamHandler& h) {
  StreamParser parser(nullptr, text, h);
  return parser.Run();
}

}  // namespace qv::json
