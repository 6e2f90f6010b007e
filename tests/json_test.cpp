/*
 * Checks the JSON writer, the tree parser with its lookup helpers, and the streaming reader
 * against fixed texts, round trips and nlohmann's own parser. Expected output is compared as exact
 * text, so a changed space or a changed message shows up here. For streaming, Recorder and
 * ReferenceRecorder turn the callbacks of two parsers into one shared notation, and whole
 * documents are then compared as strings. PieceSource feeds the reader small pieces, so that a
 * result depending on where the input was cut differs from the reference. The random tests use
 * fixed seeds and repeat the same inputs on each run.
 */
#include "json.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text.h"

namespace qv::json {
namespace {

// Each level indents by one space, an empty object or array stays on one line as {} or [], and
// nothing follows the last brace, not even a newline. The object inside the list shows that depth
// counts arrays and objects alike: its key stands at three spaces.
TEST(JsonWriter, IndentedLayout) {
  Writer w(Layout::kIndented);
  w.BeginObject()
      .Key("a").Int(1)
      .Key("empty").BeginObject().EndObject()
      .Key("none").BeginArray().EndArray()
      .Key("list").BeginArray().String("x").BeginObject().Key("k").Bool(false).EndObject().EndArray()
      .Key("n").Null()
      .EndObject();
  EXPECT_EQ(w.str(),
            "{\n"
            " \"a\": 1,\n"
            " \"empty\": {},\n"
            " \"none\": [],\n"
            " \"list\": [\n"
            "  \"x\",\n"
            "  {\n"
            "   \"k\": false\n"
            "  }\n"
            " ],\n"
            " \"n\": null\n"
            "}");
}

// An empty list must come out as null and not as [], while an empty object stays {}. The two
// integer extremes catch a writer that negates a value before printing it, since INT64_MIN has no
// positive counterpart.
TEST(JsonWriter, CompactLayout) {
  Writer w;
  w.BeginObject()
      .Key("paths").StringListOrNull({"a/b", "c"})
      .Key("none").StringListOrNull({})
      .Key("min").Int(INT64_MIN)
      .Key("max").Int(INT64_MAX)
      .Key("o").BeginObject().EndObject()
      .EndObject();
  EXPECT_EQ(w.str(),
            R"({"paths":["a/b","c"],"none":null,"min":-9223372036854775808,)"
            R"("max":9223372036854775807,"o":{}})");
}

// Catches escapes that break an HTML page or a script the text is pasted into,
// and invalid UTF-8 that is passed through or replaced by too few U+FFFD (a
// strict decoder gives one per byte that starts no valid sequence).
TEST(JsonQuote, Escapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Some literals are split in two because a hex escape takes as many hex digits as follow:
  // "\xA8b" would be read as one escape. The explicit length in the "nul" case keeps the bytes
  // after \0, which would otherwise end the string. As an example of the replacement rule, E2 82
  // at the end is a good start of a three-byte character, yet it gives two U+FFFD, one for each
  // byte.
  const std::vector<Case> cases = {
      {"plain", "a/b c.pdf", R"("a/b c.pdf")"},
      {"html", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", R"("a\u2028b\u2029c")"},
      {"next to separators", "\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      {"controls", std::string("\x01\b\f\n\r\t\x1f\x7f", 8), R"("\u0001\b\f\n\r\t\u001f)" "\x7f\""},
      {"nul", std::string("a\0b", 3), R"("a\u0000b")"},
      {"backslash and quote", "\\\"", R"("\\\"")"},
      {"valid multi-byte", "M\xC3\xBCller \xE6\x97\xA5 \xF0\x9F\x98\x80",
       "\"M\xC3\xBCller \xE6\x97\xA5 \xF0\x9F\x98\x80\""},
      {"3-byte cut after 2 at end", "ab\xE2\x82", R"("ab\ufffd\ufffd")"},
      {"3-byte cut after 2 before text", "\xE2\x82z", R"("\ufffd\ufffdz")"},
      {"4-byte cut after 3", "\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},
      {"lone continuation", "\x80x\xBF", R"("\ufffdx\ufffd")"},
      {"overlong slash", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"overlong 3-byte", "\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"never valid", "\xF5\xFF\xFE", R"("\ufffd\ufffd\ufffd")"},
      {"Latin-1", "caf\xE9", R"("caf\ufffd")"},
      {"start byte then start byte", "\xC3\xC3\xA9", "\"\\ufffd\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// Whatever bytes a path holds, the output must be well-formed JSON (the store
// reads it back), and valid UTF-8 must come back unchanged.
TEST(JsonQuote, AnyBytesGiveParsableJson) {
  // The order matters: entries 0 to 11 are valid UTF-8 by themselves, and entries 12 to 15 are
  // not. A new valid piece belongs before "\xE2\x82", and the limit in the loop below has to move
  // with it.
  const std::vector<std::string> pieces = {
      "a", "/", "<", "&", "\"", "\\", "\n", std::string(1, '\0'), "\x7f", "\xC3\xA9",
      "\xE2\x80\xA8", "\xF0\x9F\x98\x80", "\xE2\x82", "\x80", "\xFF", "\xED\xA0\x80"};
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    bool valid = true;
    // Zero to seven pieces, so the empty string is covered too.
    const int n = static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) {
      const size_t k = rng() % pieces.size();
      s += pieces[k];
      // This errs on the careful side. Pieces 12 and 13 in a row, E2 82 and 80, join into one
      // valid character, but the round still counts as invalid and only the equality check is
      // skipped.
      if (k >= 12) valid = false;
    }
    SCOPED_TRACE(testing::PrintToString(s));
    auto doc = Parse(Quote(s));
    ASSERT_TRUE(doc.has_value());
    ASSERT_TRUE(doc->is_string());
    if (valid) {
      EXPECT_EQ(doc->get<std::string>(), s);
    }
  }
}

TEST(JsonParse, RejectsWhatIsNotOneDocument) {
  // The texts cover empty input, input that ends early, a second value or stray letters after a
  // complete one, a cut literal and a trailing comma. White space around a single document is
  // accepted, as the last check shows.
  for (const char* text : {"", "{", R"({"a": 1)", R"({"a": 1} x)", R"({"a": 1}{})", "nul", "[1,]"}) {
    SCOPED_TRACE(text);
    auto doc = Parse(text);
    EXPECT_FALSE(doc.has_value());
    if (!doc) {
      EXPECT_FALSE(doc.error().text().empty());
    }
  }
  EXPECT_TRUE(Parse(" {\"a\": [1, 2]}\n").has_value());
}

// "Token" stands before "token" both in the text and in nlohmann's sorted order, so a lookup that
// returns the first match under folding would give "folded" here. The folded match is used only
// when no exact name exists, as for "business".
TEST(JsonFind, ExactNameBeforeOtherLetterCase) {
  auto doc = Parse(R"({"Token": "folded", "token": "exact", "BUSINESS": "b", "dévice": "d"})");
  ASSERT_TRUE(doc.has_value());
  const nlohmann::json* t = Find(*doc, "token");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(*t, "exact");
  const nlohmann::json* b = Find(*doc, "business");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(*b, "b");
  EXPECT_EQ(Find(*doc, "DÉVICE"), nullptr);  // folding is for ASCII letters only
  EXPECT_EQ(Find(*doc, "tokens"), nullptr);
  // A value that is not an object has no names, so the lookup gives null instead of throwing.
  EXPECT_EQ(Find(nlohmann::json::array(), "token"), nullptr);
}

// Catches numbers that are taken although not strictly integral or not within
// 64 bits (nlohmann keeps non-negative numbers unsigned, and a careless read of
// one above INT64_MAX wraps it to a negative size).
TEST(JsonObjectReader, Int) {
  struct Case {
    const char* json;
    bool taken;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"5", true, 5},
      {"-1", true, -1},
      {"0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"18446744073709551615", false, 0},
      {"-9223372036854775809", false, 0},
      {"1e3", false, 0},
      {"1.0", false, 0},
      {"1.5", false, 0},
      {"\"5\"", false, 0},
      {"true", false, 0},
      {"[5]", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Parsing has to succeed even for the numbers that are refused afterwards: the range and type
    // checks under test belong to ObjectReader, not to Parse.
    auto doc = Parse(std::string(R"({"n": )") + c.json + "}");
    ASSERT_TRUE(doc.has_value());
    ObjectReader r(*doc);
    // 42 is none of the expected values, so it shows that a refused number leaves the caller's
    // variable untouched. Writing 0 on failure would otherwise look like a result.
    int64_t out = 42;
    r.Int("n", out);
    EXPECT_EQ(out, c.taken ? c.want : 42);
    EXPECT_EQ(r.ok(), c.taken);
    if (!c.taken) {
      ASSERT_EQ(r.mismatches().size(), 1u);
      EXPECT_EQ(r.error().text(), R"(json: cannot read "n" as a whole number)");
    }
  }
}

TEST(JsonObjectReader, WrongTypesAreSkippedAndReported) {
  // "B" and "L2" are asked for below as "b" and "l2", so the field reads must find names in
  // another letter case as well.
  auto doc = Parse(R"({"s": 1, "B": "yes", "list": ["a", 2], "nul": null, "ok": "x",
                       "L2": ["p", "q"], "flag": true, "gone": null})");
  ASSERT_TRUE(doc.has_value());
  ObjectReader r(*doc);
  // The starting values tell "left alone" from "overwritten with an empty value". Null and a
  // missing name both leave a text as it was, and neither is reported.
  std::string s = "keep", ok, nul = "keep", missing = "keep";
  bool b = false, flag = false;
  std::vector<std::string> list = {"old"}, l2, gone = {"old"};
  r.String("s", s);
  r.Bool("b", b);
  r.StringList("list", list);
  r.String("nul", nul);
  r.String("missing", missing);
  r.String("ok", ok);
  r.StringList("l2", l2);
  r.Bool("flag", flag);
  r.StringList("gone", gone);

  EXPECT_EQ(s, "keep");
  EXPECT_FALSE(b);
  // One wrong element refuses the whole list: for ["a", 2] the old content stays, and "a" is not
  // taken over by itself.
  EXPECT_EQ(list, std::vector<std::string>{"old"});
  EXPECT_EQ(nul, "keep");
  EXPECT_EQ(missing, "keep");
  EXPECT_EQ(ok, "x");
  EXPECT_EQ(l2, (std::vector<std::string>{"p", "q"}));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(gone.empty());  // null is an empty list
  EXPECT_FALSE(r.ok());
  // Mismatches stand in the order of the reads, not of the document, and carry the name that was
  // asked for: "b", although the document says "B".
  EXPECT_EQ(r.mismatches(), (std::vector<std::string>{
                                R"(json: cannot read "s" as text)",
                                R"(json: cannot read "b" as a boolean)",
                                R"(json: cannot read "list" as a list of texts)",
                            }));
}

// Reads on something that is not an object change nothing, and the error speaks of the document as
// a whole instead of the field.
TEST(JsonObjectReader, NotAnObject) {
  auto doc = Parse("[1]");
  ASSERT_TRUE(doc.has_value());
  ObjectReader r(*doc);
  std::string s = "keep";
  r.String("s", s);
  EXPECT_EQ(s, "keep");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "json: not an object");
}

// Writes the events of a streamed document as one line of text.
class Recorder : public StreamHandler {
 public:
  std::string events;
  void BeginObject() override { events += "{"; }
  void EndObject() override { events += "}"; }
  void BeginArray() override { events += "["; }
  void EndArray() override { events += "]"; }
  // The tags K and S keep a key apart from a text value with the same content. Quoting marks where
  // each one ends, so neighbouring strings cannot run together.
  void Key(std::string_view k) override { (events += 'K') += Quote(k); }
  void String(std::string_view v) override { (events += 'S') += Quote(v); }
  // The semicolon separates neighbouring numbers: 1 and 2 give "I1;I2;", which cannot be mistaken
  // for 12.
  void Integer(int64_t v) override { ((events += 'I') += std::to_string(v)) += ';'; }
  // The value is not passed on, so for fractions, exponents and integers beyond 64 bits the
  // comparison covers only the kind of number and its place.
  void OtherNumber() override { events += "N;"; }
  void Bool(bool v) override { events += v ? "T" : "F"; }
  void Null() override { events += "Z"; }
};

// The same record from nlohmann's own parser, the reference of what is
// well-formed.
class ReferenceRecorder : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string events;
  bool null() override { return Add("Z"); }
  bool boolean(bool v) override { return Add(v ? "T" : "F"); }
  bool number_integer(number_integer_t v) override { return Add('I', std::to_string(v) + ';'); }
  // nlohmann reports non-negative integers here. Those above INT64_MAX do not fit the reader's
  // Integer event, so 9223372036854775808 is recorded as "N;" to match OtherNumber.
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<uint64_t>(INT64_MAX)) return Add("N;");
    return Add('I', std::to_string(v) + ';');
  }
  bool number_float(number_float_t, const string_t&) override { return Add("N;"); }
  bool string(string_t& v) override { return Add('S', Quote(v)); }
  // JSON text has no binary values; the override is there because the base class declares it pure
  // virtual.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Add("{"); }
  bool key(string_t& k) override { return Add('K', Quote(k)); }
  bool end_object() override { return Add("}"); }
  bool start_array(std::size_t) override { return Add("["); }
  bool end_array() override { return Add("]"); }
  // Returning false makes sax_parse return false, which is the verdict the test compares.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // The result is true because nlohmann stops parsing as soon as a callback returns false.
  bool Add(std::string_view e) {
    events += e;
    return true;
  }
  bool Add(char tag, std::string_view body) {
    events += tag;
    events += body;
    return true;
  }
};

// Hands out the text in pieces of 1 to 5 bytes, so that every token and
// every multi-byte character is cut at some point.
class PieceSource : public ByteSource {
 public:
  // Only a view is kept, so the text must outlive the source. The seed fixes where the cuts fall,
  // which lets a failing round be repeated.
  PieceSource(std::string_view text, uint32_t seed) : text_(text), rng_(seed) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Once the text is used up, its size of 0 is the smallest of the three, and a read of 0 bytes
    // marks the end of the input.
    const size_t k = std::min({n, text_.size(), static_cast<size_t>(1 + rng_() % 5)});
    std::copy_n(text_.data(), k, buf);
    text_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view text_;
  std::mt19937 rng_;
};

// Catches a streaming reader that accepts what is not well-formed JSON (a
// cut file would then replace the table), rejects what is, or decodes
// strings and numbers differently from the reference parser. The reference
// reads the text with invalid UTF-8 replaced first: a stray byte inside a
// string (a hand edit in a legacy code page) must cost only that character,
// one U+FFFD per byte as the writer writes it, while one outside a string
// still makes the document malformed.
TEST(JsonStream, AgreesWithReferenceParser) {
  const std::vector<std::string> seeds = {
      R"({"a/b/c.pdf": {"s": 12, "m": -1700000000}, "x": {}})",
      R"([1, -0, 0.5, -1.5e-3, 2E+8, 9223372036854775807, -9223372036854775808,)"
      R"( 9223372036854775808, 18446744073709551616, true, false, null, [], [[{}]]])",
      R"({"esc": "\"\\\/\b\f\n\r\t\u00e9\u20ac\ud83d\ude00\u0000", "raw": "ü€😀"})",
      "\xEF\xBB\xBF {\"bom\" : [ \"x\" ] }\r\n\t",
      R"("just a string")",
      "0",
      R"({"k": {"s": "1", "m": [1, {"z": null}]}, "K": 1.0})",
      R"([1e308, 1e309, -1e400, 1e-400, 0.0000e-999, 0e99999, 1234567890123456789012345678901])",
      R"(["\ud800\udc00", "\udbff\udfff", "\ud800", "\udc00x"])",
      "{\"D:\\\\Kunden\\\\M\xFCller\": {\"s\": 1}, \"x\": \"\xE2\x82\xC3(\xED\xA0\x80\xF4\x90\"}",
  };
  // The pool holds punctuation, number characters, control bytes and UTF-8 start and continuation
  // bytes, which are likely to break a token or a character. The literal is split before "aD8" so
  // that the letter a does not join the escape \xFF.
  const std::string pool = "\"\\{}[],:0-.eEu +\x01\x7f\x80\xBF\xC3\xE2\xED\xF0\xF4\xFF" "aD8";
  std::mt19937 rng(2024);
  int accepted = 0, rejected = 0;
  for (int round = 0; round < 30'000; ++round) {
    std::string text = seeds[rng() % seeds.size()];
    // The first 100 rounds use the seeds unchanged, and later ones make one to three changes.
    const int mutations = round < 100 ? 0 : 1 + static_cast<int>(rng() % 3);
    // An erase or a cut can leave the text empty, and the modulo below would then divide by zero.
    for (int m = 0; m < mutations && !text.empty(); ++m) {
      const size_t at = rng() % text.size();
      switch (rng() % 4) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(at, 1, pool[rng() % pool.size()]); break;
        case 2: text[at] = pool[rng() % pool.size()]; break;
        // The position lies below the size, so this drops at least one byte and imitates a file
        // cut short.
        default: text.resize(at); break;
      }
    }
    SCOPED_TRACE(testing::PrintToString(text));
    ReferenceRecorder want;
    const bool ok = nlohmann::json::sax_parse(ToValidUtf8(text), &want);
    Recorder got;
    PieceSource src(text, static_cast<uint32_t>(round));
    const auto result = ParseStream(src, got);
    ASSERT_EQ(result.has_value(), ok) << (result ? "" : result.error().text());
    Recorder whole;
    // The same text handed over in one piece must get the same verdict, which separates a fault at
    // a piece boundary from one in the grammar.
    ASSERT_EQ(ParseStream(text, whole).has_value(), ok);
    // Events are compared only for accepted texts. Before an error, each parser may already have
    // reported a different part of the document.
    if (ok) {
      ASSERT_EQ(got.events, want.events);
      ASSERT_EQ(whole.events, want.events);
      ++accepted;
    } else {
      ++rejected;
    }
  }
  // Both sides of the comparison must have been exercised.
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(rejected, 1000);
}

TEST(JsonStream, ErrorsNameTheByte) {
  struct Case {
    std::string text, error;
  };
  // Positions count from 0, and input that ends too early is reported at its length: {"a": 1 has
  // seven bytes, hence byte 7. In {"a": 01} the 0 at byte 6 is a complete number, so the 1 at byte
  // 7 is the one refused.
  const std::vector<Case> cases = {
      {"", "json: unexpected end of input at byte 0"},
      {R"({"a": 1,})", "json: invalid character at byte 8"},
      {R"({"a": 1)", "json: unexpected end of input at byte 7"},
      {R"({"a": "\x"})", "json: invalid character at byte 8"},
      {"{\"a\": \xC3}", "json: invalid character at byte 6"},
      {"{\"a\": \"\x01\"}", "json: invalid character at byte 7"},
      {R"({"a": 01})", "json: invalid character at byte 7"},
      {R"({} {})", "json: invalid character at byte 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Recorder r;
    PieceSource src(c.text, 1);
    auto result = ParseStream(src, r);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.error);
  }
}

// A failing read must not pass for the end of the input, which would report a malformed document
// instead of a disk error. The source's text has to come back unchanged, without a byte position.
TEST(JsonStream, ReadErrorIsReturned) {
  class Broken : public ByteSource {
   public:
    Result<size_t> Read(char* buf, size_t n) override {
      // The first call delivers the start of an object, so the failure strikes while a value is
      // still expected.
      if (calls_++ > 0) return Fail("read state.json: Input/output error");
      const std::string_view head = R"({"a": )";
      const size_t k = std::min(n, head.size());
      std::copy_n(head.data(), k, buf);
      return k;
    }

   private:
    int calls_ = 0;
  };
  Broken src;
  Recorder r;
  auto result = ParseStream(src, r);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "read state.json: Input/output error");
}

}  // namespace
}  // namespace qv::json
