#include "platform_cmdline.h"

#include <gtest/gtest.h>

#include "platform_cmdline_cases.h"

namespace qv::platform {
namespace {

// A wrong escape here splits or merges a child's arguments, or turns a
// backslash into a quote: reg would store a broken Run value.
TEST(QuoteArg, Table) {
  for (const auto& c : testing::QuoteCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quoteArg(c.arg), c.quoted);
  }
}

TEST(BuildCommandLine, JoinsQuotedArgumentsWithOneBlank) {
  EXPECT_EQ(buildCommandLine({}), "");
  EXPECT_EQ(buildCommandLine({"reg"}), "reg");
  // An empty argument in the middle or at the end must still take a place.
  EXPECT_EQ(buildCommandLine({R"(C:\Windows\reg.exe)", "", "a b", "", R"(x\)"}),
            R"(C:\Windows\reg.exe "" "a b" "" x\)");
  EXPECT_EQ(buildCommandLine({R"(C:\Program Files\t.exe)", R"(a"b)"}), R"("C:\Program Files\t.exe" a\"b)");
}

// Trimming the folder tool's output: a line break or blank left over makes the
// chosen folder a different path; trimming too much cuts the name.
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimSpace(c.in), c.out);
  }
}

// A byte order mark left in front would make the chosen folder a path that
// does not exist; one anywhere else is part of the name.
TEST(FolderFromOutput, DropsLeadingByteOrderMarkAndTrims) {
  EXPECT_EQ(folderFromOutput("\xEF\xBB\xBF" "C:\\Kunden\\Müller\r\n"), "C:\\Kunden\\Müller");
  EXPECT_EQ(folderFromOutput("  C:\\a\xEF\xBB\xBF" "b\n"), "C:\\a\xEF\xBB\xBF" "b");
  EXPECT_EQ(folderFromOutput("\xEF\xBB\xBF\r\n"), "");
  EXPECT_EQ(folderFromOutput(""), "");
}

}  // namespace
}  // namespace qv::platform
