// The command-line quoting cases shared by the Linux unit test and the Windows
// layer's test program, which also hands every argument to a real child
// process and compares what the child's parser gives back.
#pragma once

#include <string>
#include <vector>

namespace qv::testing {

struct QuoteCase {
  const char* name;
  std::string arg;     // the argument the child must receive
  std::string quoted;  // its form in the command line
};

inline const std::vector<QuoteCase>& QuoteCases() {
  static const std::vector<QuoteCase> cases = {
      {"empty", "", R"("")"},
      {"plain", "abc", "abc"},
      {"plain path", R"(C:\Windows\System32\reg.exe)", R"(C:\Windows\System32\reg.exe)"},
      {"blank", "a b", R"("a b")"},
      {"only a blank", " ", R"(" ")"},
      {"leading and trailing blanks", "  x  ", R"("  x  ")"},
      {"tab", "a\tb", "\"a\tb\""},
      {"line break is no separator", "a\nb", "a\nb"},
      {"quote", R"(a"b)", R"(a\"b)"},
      {"lone quote", R"(")", R"(\")"},
      {"quotes and blank", R"(say "hi" now)", R"("say \"hi\" now")"},
      {"quote at the end, enclosed", R"(a b")", R"("a b\"")"},
      {"backslash before quote", R"(a\"b)", R"(a\\\"b)"},
      {"two backslashes before quote", R"(a\\"b)", R"(a\\\\\"b)"},
      {"backslash before quote, enclosed", R"(x \"y)", R"("x \\\"y")"},
      {"inner backslashes kept", R"(a\\b\c)", R"(a\\b\c)"},
      {"trailing backslash, not enclosed", R"(C:\dir\)", R"(C:\dir\)"},
      {"trailing backslash, enclosed", R"(C:\my dir\)", R"("C:\my dir\\")"},
      {"two trailing backslashes, enclosed", R"(a b\\)", R"("a b\\\\")"},
      {"inner backslashes, enclosed", R"(C:\Program Files\x)", R"("C:\Program Files\x")"},
      {"non-ASCII", "Ærøskøbing", "Ærøskøbing"},
      {"non-ASCII with blank", "Müller & Söhne 漢字", R"("Müller & Söhne 漢字")"},
      {"outside the BMP", "a😀b", "a😀b"},
      {"shell characters", "a&b|c<d>e^f%PATH%", "a&b|c<d>e^f%PATH%"},
      {"url", "http://127.0.0.1:47321/?a=1&b=2", "http://127.0.0.1:47321/?a=1&b=2"},
      {"autostart value with blanks", R"("C:\Program Files\Quorvex Sync\qv.exe" --background)",
       R"("\"C:\Program Files\Quorvex Sync\qv.exe\" --background")"},
      {"registry key", R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)",
       R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)"},
  };
  return cases;
}

}  // namespace qv::testing
