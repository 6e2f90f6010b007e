// cmdline: the text that goes into a Windows child process's command line and
// what comes back out of its standard output. Internal to the Windows layer
// (platform/windows/desktop.cpp uses them); pure functions with no system
// calls, so they build and are tested on every platform.
//
// Texts are UTF-8 throughout. The quoting works on bytes: every character it
// looks at is ASCII, and bytes of longer UTF-8 sequences never equal one.
//
// Thread rule: no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

// One argument as it must appear in a Windows command line so that the
// child's argument parser (CommandLineToArgvW and the C runtime's) gives it
// back unchanged:
//   - an empty argument becomes two double quotes;
//   - an argument with a blank or a tab is enclosed in double quotes;
//   - a double quote is preceded by a backslash, and the backslashes directly
//     before it are doubled;
//   - in an enclosed argument, the backslashes at its end are doubled too;
//   - anything else passes unchanged.
std::string quoteArg(std::string_view arg);

// The whole command line: every argument quoted by quoteArg, joined by single
// blanks. args[0] is the program as the child sees it in argv[0]; it must not
// contain a double quote (a file name cannot). An empty vector gives "".
std::string buildCommandLine(const std::vector<std::string>& args);

// The folder that the folder tool printed: its output without a leading UTF-8
// byte order mark (which a console switched to UTF-8 may write first; no
// absolute path starts with one), without white space at either end (TrimSpace
// of text.h).
std::string folderFromOutput(std::string_view out);

}  // namespace qv::platform
