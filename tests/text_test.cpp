#include "text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

// Trimming form fields, the folder tool's output, header values and NO_PROXY
// entries: a line break or blank left over makes the chosen folder a
// different path; trimming too much cuts the name.
TEST(TrimSpace, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"nothing", "", ""},
      {"only white space", " \t\r\n\v\f", ""},
      {"final line break", "C:\\Kunden\r\n", "C:\\Kunden"},
      {"blanks both sides", "  C:\\a b  ", "C:\\a b"},
      {"inner white space kept", "C:\\a \t b", "C:\\a \t b"},
      {"no-break space and ideographic space", "\xC2\xA0" "C:\\x\xE3\x80\x80", "C:\\x"},
      {"next line and line separator", "\xC2\x85" "a\xE2\x80\xA8", "a"},
      {"en quad .. hair space", "\xE2\x80\x80\xE2\x80\x8A" "a" "\xE2\x80\x82", "a"},
      {"narrow no-break, math and ogham spaces", "\xE2\x80\xAF\xE2\x81\x9F\xE1\x9A\x80" "a", "a"},
      {"zero-width space is not white space", "\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},
      {"non-ASCII name kept", " C:\\Kunden\\Müller ü\n", "C:\\Kunden\\Müller ü"},
      {"name ending in a letter that shares a lead byte", "C:\\\xC2\xA9", "C:\\\xC2\xA9"},
      {"invalid UTF-8 kept", "\xFF" "a\xC2", "\xFF" "a\xC2"},
      {"cut-off sequence after a space", "a \xE2\x80", "a \xE2\x80"},
      {"header value", " 12\t", "12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimSpace(c.in), c.out);
  }
}

// The strict UTF-8 rules that the JSON writer, the store's readers and the
// scan's name rule share. Catches a decoder that lets overlong forms,
// surrogates or values above U+10FFFF through (a name would then be stored
// under another key than the one the service sees), and a repair that
// gives other than one U+FFFD per invalid byte (the writer's count).
TEST(Utf8, Table) {
  const std::string R(kReplacementUtf8);
  struct Case {
    const char* name;
    std::string in;
    bool valid;
    std::string repaired;
  };
  const std::vector<Case> cases = {
      {"empty", "", true, ""},
      {"ASCII", "a/b c.pdf", true, "a/b c.pdf"},
      {"2, 3 and 4 bytes", "M\xC3\xBCller \xE6\x97\xA5 \xF0\x9F\x98\x80", true,
       "M\xC3\xBCller \xE6\x97\xA5 \xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"Latin-1", "D:\\Kunden\\M\xFCller", false, "D:\\Kunden\\M" + R + "ller"},
      {"lone continuation", "\x80x\xBF", false, R + "x" + R},
      {"overlong slash", "\xC0\xAF", false, R + R},
      {"overlong 3-byte", "\xE0\x80\xAF", false, R + R + R},
      {"surrogate", "\xED\xA0\x80", false, R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, R + R + R + R},
      {"cut at the end", "ab\xE2\x82", false, "ab" + R + R},
      {"cut before text", "\xE2\x82z", false, R + R + "z"},
      {"start byte then start byte", "\xC3\xC3\xA9", false, R + "\xC3\xA9"},
      {"never valid", "\xF5\xFF\xFE", false, R + R + R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidUtf8(c.in), c.valid);
    EXPECT_EQ(ToValidUtf8(c.in), c.repaired);
    EXPECT_TRUE(ValidUtf8(ToValidUtf8(c.in)));
  }
}

// Decoding and encoding agree at every boundary of the sequence lengths; a
// wrong mask or shift changes the letters the scan lower-cases.
TEST(Utf8, DecodeEncodeRoundTrip) {
  for (char32_t cp : {U'\0', U'\x7F', U'\x80', U'\xFC', U'\x7FF', U'\x800', U'\xD7FF', U'\xE000',
                      U'\xFFFD', U'\xFFFF', U'\x10000', U'\x10FFFF'}) {
    SCOPED_TRACE(static_cast<uint32_t>(cp));
    std::string s;
    AppendUtf8(s, cp);
    char32_t back = 0;
    ASSERT_EQ(DecodeUtf8(s, 0, back), s.size());
    EXPECT_EQ(back, cp);
    EXPECT_EQ(Utf8Length(s, 0), s.size());
  }
  char32_t untouched = U'x';
  EXPECT_EQ(DecodeUtf8("\xC3", 0, untouched), 0u);
  EXPECT_EQ(untouched, U'x');
}

}  // namespace
}  // namespace qv
