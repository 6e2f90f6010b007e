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
// the wrong type is skipped and reported). ParseStream is a streaming reader of
// its own for large files: it validates as strictly as nlohmann (but reads
// invalid UTF-8 in strings as U+FFFD) and holds only one chunk of the text and
// the string being read.
//
// Thread rule: no shared state; a Writer, ObjectReader or ParseStream call
// belongs to one thread.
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
// The most bytes that quoting n bytes can give: each may become a 6-byte escape.
constexpr size_t MaxQuotedSize(size_t n) { return 6 * n + 2; }
// Writes s quoted as AppendQuoted does to out, which must have room for
// MaxQuotedSize(s.size()) bytes. Returns the end of what was written.
char* WriteQuoted(char* out, std::string_view s);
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

// Streaming reading, for documents too large to hold twice (state.json): the
// text is read in chunks and delivered as events in document order, without
// building a document. Strings arrive decoded, as UTF-8.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual void BeginObject() = 0;
  virtual void EndObject() = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
  // A member name; the view is valid until the next event.
  virtual void Key(std::string_view key) = 0;
  // A string value; the view is valid until the next event.
  virtual void String(std::string_view s) = 0;
  // A number without fraction or exponent that fits int64.
  virtual void Integer(int64_t v) = 0;
  // Any other number (fraction, exponent, or beyond int64).
  virtual void OtherNumber() = 0;
  virtual void Bool(bool v) = 0;
  virtual void Null() = 0;
};

// Where ParseStream takes its bytes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills up to n bytes of buf; returns 0 at the end of the input.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// Parses exactly one JSON document (RFC 8259, surrogate escapes paired; a
// leading UTF-8 byte order mark is skipped; whitespace only after the
// document), accepting what Parse accepts of ToValidUtf8 (text.h) of the
// same bytes: a byte inside a string that is not part of valid UTF-8 (a hand
// edit saved in a legacy code page) is read as U+FFFD, as Writer writes such
// bytes, and does not make the document malformed. Returns the read
// error of src, or an error naming the byte offset where the text stops being
// well-formed JSON. Events delivered before an error stand, so callers that
// must not act on a bad document collect into something temporary first.
Result<> ParseStream(ByteSource& src, StreamHandler& h);
Result<> ParseStream(std::string_view text, StreamHandler& h);

}  // namespace qv::json
