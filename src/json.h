// json: the one JSON writer of the program and tolerant reading helpers.
//
// Writer produces the byte-exact layouts of the program's files and wire
// bodies: compact, or indented with one blank per level, ": " after keys, each
// member and element on its own line, "{}"/"[]" for empty containers and no
// final line break. Strings escape '"', '\\', control characters, "<", ">",
// "&", U+2028 and U+2029, and write every byte that is not part of valid UTF-8
// as \ufffd. Members are written in the order the caller gives them; callers
// that write maps pass keys in ascending byte order.
//
// Reading sits on nlohmann-json (never ordered_json): Parse turns text into a
// document without throwing, and ObjectReader takes members by the program's
// tolerant rules (exact key first, else a key equal without regard to ASCII
// letter case; a missing or null member leaves the field as it is; a member of
// the wrong type is skipped and reported).
//
// Thread rule: no shared state; a Writer or ObjectReader belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors.h"

namespace qv::json {

enum class Layout { kCompact, kIndented };

class Writer {
 public:
  explicit Writer(Layout layout = Layout::kCompact) : indented_(layout == Layout::kIndented) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The member name of the next value, inside an object.
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Bool(bool v);
  Writer& Null();
  // A list of texts; an empty list is written as null, as the file formats and
  // the commit body want.
  Writer& StringListOrNull(const std::vector<std::string>& list);

  void Reserve(size_t n) { out_.reserve(n); }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  Writer& Close(char bracket);
  void Newline(size_t depth);

  bool indented_;
  bool after_key_ = false;
  // One entry per open container: the number of members written so far.
  std::vector<size_t> counts_;
  std::string out_;
};

// Appends s as a JSON string literal, quotes included, escaped as above.
void AppendQuoted(std::string& out, std::string_view s);
// s as a JSON string literal, quotes included.
std::string Quote(std::string_view s);

// Parses a whole document. Returns the document, or an error whose text is the
// parser's message (an empty or cut-off input is an error). Never throws.
Result<nlohmann::json> Parse(std::string_view text);

// The member of obj named key: an exact match if there is one, else the first
// member whose name equals key without regard to ASCII letter case; nullptr
// when obj is not an object or has no such member.
const nlohmann::json* Find(const nlohmann::json& obj, std::string_view key);

// Takes typed members out of one JSON object by the tolerant rules.
class ObjectReader {
 public:
  // obj must outlive the reader. If obj is not an object, every lookup finds
  // nothing and ok() is false.
  explicit ObjectReader(const nlohmann::json& obj);

  // Each fills out when key is present with the right type and leaves out as it
  // was when the key is missing or null. A present value of the wrong type is
  // skipped and noted. Int accepts only integral numbers within int64.
  void String(std::string_view key, std::string& out);
  void Int(std::string_view key, int64_t& out);
  void Bool(std::string_view key, bool& out);
  // A list of texts; null leaves out empty. A list holding a non-text is a
  // mismatch and leaves out as it was.
  void StringList(std::string_view key, std::vector<std::string>& out);

  // True when obj was an object and no member had the wrong type.
  bool ok() const { return is_object_ && mismatches_.empty(); }
  // One line per mismatch, such as "json: cannot read \"paused\" as a boolean".
  const std::vector<std::string>& mismatches() const { return mismatches_; }
  // The first mismatch as an Error (or "json: not an object"); only when !ok().
  Error error() const;

 private:
  void Mismatch(std::string_view key, std::string_view want);

  const nlohmann::json& obj_;
  bool is_object_;
  std::vector<std::string> mismatches_;
};

}  // namespace qv::json
