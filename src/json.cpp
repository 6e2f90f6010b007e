#include "json.h"

#include <charconv>

namespace qv::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte at i
// does not start one. Follows the strict decoder: no overlong forms, no
// surrogates, nothing above U+10FFFF.
size_t ValidSequence(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return n;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;  // start of the run of bytes copied unchanged
  auto flush = [&](size_t i) { out.append(s.data() + start, i - start); };
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = ValidSequence(s, i);
      if (n == 0) {
        flush(i);
        out.append("\\ufffd");
        start = ++i;
        continue;
      }
      // U+2028 and U+2029 break JavaScript string literals.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        flush(i);
        out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
        start = i;
        continue;
      }
      i += n;
      continue;
    }
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default: break;
    }
    if (esc != nullptr) {
      flush(i);
      out.append(esc);
      start = ++i;
      continue;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      flush(i);
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 6);
      start = ++i;
      continue;
    }
    ++i;
  }
  flush(s.size());
  out.push_back('"');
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
