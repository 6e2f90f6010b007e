// path: the lexical rules of file paths — the clean of one path, the join of
// two, and the check of a relative path's names — written once for every
// system and told the system's rules as data (PathStyle). No system calls, so
// both styles build and run everywhere; fs.h applies the running system's
// style (fs::pathStyle of platform_fs.h).
//
// Thread rule: no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::fs {

// What differs between the systems' paths.
struct PathStyle {
  char separator = '/';  // the separator a clean writes
  bool backslash = false;  // '\\' is read as a separator too
  // A path may begin with a volume: a drive ("C:"), a share
  // ("\\server\share") or a "\\?\" / "\\.\" prefix with the element after it.
  bool volumes = false;
};

inline constexpr PathStyle kPosixPaths{'/', false, false};
inline constexpr PathStyle kWindowsPaths{'\\', true, true};

// True when c separates the names of a path in style.
constexpr bool isSeparator(char c, const PathStyle& style) {
  return c == '/' || (style.backslash && c == '\\');
}

// The length of the volume at the start of p: "C:" gives 2, "\\server\share"
// and "\\?\C:" their whole length ("\\server" alone too). 0 for none, and
// always 0 in a style without volumes.
size_t volumeLength(std::string_view p, const PathStyle& style);

// p cleaned lexically: no doubled separators, no "." names, each ".." removed
// with the name before it; a relative path keeps the leading ".." that have
// nothing before them, a rooted path (or a share) drops them. Separators are
// written as style.separator, the volume kept as it stands but for that. An
// empty result is ".". In a style with volumes, a relative path whose first
// name would read as a drive ("a\..\C:x") gets ".\" before it, and a drive
// with nothing after it stays relative to the drive's folder ("C:" -> "C:.").
std::string cleanPath(std::string_view p, const PathStyle& style);

// a and b joined by style.separator (one, not a second after a's own), then
// cleaned as cleanPath does; one side empty gives the other cleaned, both
// empty give "".
std::string joinClean(std::string_view a, std::string_view b, const PathStyle& style);

// The names of a relative path that stays below the folder it is taken from:
// rel split at its separators. nullopt when rel is empty, holds a NUL byte,
// begins with a separator or (with volumes) a volume, or has a name that is
// empty (a doubled or trailing separator), "." or ".."; with volumes also a
// name holding ':', which names a stream or a drive there.
std::optional<std::vector<std::string>> relativeNames(std::string_view rel, const PathStyle& style);

}  // namespace qv::fs
