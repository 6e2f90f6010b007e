// xdg: the texts of the XDG desktop that posix/desktop.cpp writes — the
// autostart entry and the quoting of its Exec value. Internal to the POSIX
// layer; exposed for its tests.
//
// Thread rule: no state.
#pragma once

#include <string>
#include <string_view>

namespace qv::platform {

// The Exec value of a desktop entry that runs path with no arguments, as it
// stands in the file: path in double quotes with '"', '`', '$' and '\'
// escaped by a backslash and '%' doubled, then the file's own string escapes
// (backslash doubled; tab, line feed and carriage return as \t, \n, \r).
std::string desktopExecQuote(std::string_view path);

// The whole XDG autostart entry that setAutostart writes for programPath.
std::string autostartEntry(std::string_view programPath);

}  // namespace qv::platform
