#include "path.h"

namespace qv::fs {
namespace {

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// True when elem, standing first in a path, would be read as a drive.
bool looksLikeDrive(std::string_view elem) { return elem.size() >= 2 && elem[1] == ':' && isDriveLetter(elem[0]); }

}  // namespace

size_t volumeLength(std::string_view p, const PathStyle& style) {
  if (!style.volumes) return 0;
  auto sep = [&style](char c) { return isSeparator(c, style); };
  if (looksLikeDrive(p)) return 2;
  if (p.size() < 3 || !sep(p[0]) || !sep(p[1]) || sep(p[2])) return 0;
  // Two more elements: the server (or '?' / '.') and the share (or device).
  size_t i = 2;
  for (int part = 0; part < 2; ++part) {
    while (i < p.size() && !sep(p[i])) ++i;
    if (part == 0) {
      if (i >= p.size()) return i;  // "\\server" alone
      ++i;                          // the separator between server and share
      if (i >= p.size() || sep(p[i])) return i - 1;
    }
  }
  return i;
}

std::string cleanPath(std::string_view p, const PathStyle& style) {
  if (p.empty()) return ".";
  auto sep = [&style](char c) { return isSeparator(c, style); };
  const char outSep = style.separator;
  const size_t volLen = volumeLength(p, style);
  std::string volume(p.substr(0, volLen));
  for (char& c : volume) {
    if (sep(c)) c = outSep;
  }
  const std::string_view rest = p.substr(volLen);
  const bool rooted = !rest.empty() && sep(rest.front());
  const bool drive = volLen == 2;

  std::string out;
  out.reserve(p.size());
  // Length of the prefix of out that ".." may not remove: a run of leading
  // ".." elements of a relative path.
  size_t floor = 0;
  size_t i = 0;
  while (i < rest.size()) {
    if (sep(rest[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < rest.size() && !sep(rest[j])) ++j;
    const std::string_view elem = rest.substr(i, j - i);
    i = j;
    if (elem == ".") continue;
    if (elem == "..") {
      if (out.size() > floor) {
        // Drop the last element and its separator.
        size_t cut = out.find_last_of(outSep);
        if (cut == std::string::npos || cut < floor) cut = floor;
        out.resize(cut);
      } else if (!rooted && (volLen == 0 || drive)) {
        // A relative path keeps its leading ".."; above a root or a share
        // there is nothing to climb to.
        if (!out.empty()) out.push_back(outSep);
        out.append("..");
        floor = out.size();
      }
      continue;
    }
    if (!out.empty()) out.push_back(outSep);
    out.append(elem);
  }

  if (style.volumes && volLen == 0 && !rooted && !out.empty()) {
    // "a\..\C:x" must not turn into a path on drive C.
    const size_t first = out.find(outSep);
    if (looksLikeDrive(std::string_view(out).substr(0, first))) {
      out.insert(0, 1, outSep);
      out.insert(0, 1, '.');
    }
  }
  std::string result = volume;
  if (rooted) result.push_back(outSep);
  result += out;
  if (result.empty() || (drive && !rooted && out.empty())) result += '.';
  return result;
}

std::string joinClean(std::string_view a, std::string_view b, const PathStyle& style) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b, style);
  if (b.empty()) return cleanPath(a, style);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a);
  // A separator of a's own is not doubled: with volumes "\\" + "x" would
  // read as the share path "\\\\x".
  if (!isSeparator(a.back(), style)) joined.push_back(style.separator);
  joined.append(b);
  return cleanPath(joined, style);
}

std::optional<std::vector<std::string>> relativeNames(std::string_view rel, const PathStyle& style) {
  if (rel.empty() || isSeparator(rel.front(), style) || volumeLength(rel, style) != 0 ||
      rel.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (size_t i = 0; i <= rel.size();) {
    size_t j = i;
    while (j < rel.size() && !isSeparator(rel[j], style)) ++j;
    const std::string_view name = rel.substr(i, j - i);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    if (style.volumes && name.find(':') != std::string_view::npos) return std::nullopt;
    names.emplace_back(name);
    i = j + 1;
  }
  return names;
}

}  // namespace qv::fs
