#include "content_type.h"

#include <mutex>
#include <utility>

#include "platform.h"
#include "text.h"

namespace qv {

namespace {

// Calls fn for every line of text, without its line break.
template <class Fn>
void EachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Text types are sent as UTF-8 unless the entry names a charset.
std::string WithCharset(std::string type) {
  if (type.starts_with("text/") && type.find("charset=") == std::string::npos) {
    type += "; charset=utf-8";
  }
  return type;
}

// What the system registers, as one table: every parse keeps the entries
// already present, so that the earlier sources take precedence.
ContentTypeTable systemTypes() {
  const platform::RegisteredTypes registered = platform::registeredContentTypes();
  ContentTypeTable table;
  for (const std::string& text : registered.mimeGlobs) parseMimeGlobs(text, table);
  for (const std::string& text : registered.mimeTypes) parseMimeTypes(text, table);
  for (const auto& [ext, type] : registered.entries) table.emplace(ext, type);
  return table;
}

const ContentTypeTable& SystemTable() {
  static std::once_flag once;
  static ContentTypeTable* table;
  std::call_once(once, [] { table = new ContentTypeTable(systemTypes()); });
  return *table;
}

}  // namespace

const ContentTypeTable& builtinContentTypes() {
  static const ContentTypeTable table = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  return table;
}

void parseMimeGlobs(std::string_view text, ContentTypeTable& table) {
  EachLine(text, [&](std::string_view line) {
    if (line.empty() || line.front() == '#') return;
    size_t a = line.find(':');
    if (a == std::string_view::npos || a == 0) return;
    size_t b = line.find(':', a + 1);
    if (b == std::string_view::npos) return;
    std::string_view type = line.substr(a + 1, b - a - 1);
    std::string_view glob = line.substr(b + 1);
    glob = glob.substr(0, glob.find(':'));  // flags such as ":cs" follow
    if (type.empty() || glob.size() < 3 || !glob.starts_with("*.")) return;
    std::string_view ext = glob.substr(1);
    if (ext.find_first_of("?*[") != std::string_view::npos) return;
    table.emplace(std::string(ext), std::string(type));
  });
}

void parseMimeTypes(std::string_view text, ContentTypeTable& table) {
  EachLine(text, [&](std::string_view line) {
    line = line.substr(0, line.find('#'));
    size_t end = line.find_first_of(" \t");
    if (end == std::string_view::npos) return;
    std::string_view type = line.substr(0, end);
    std::string_view rest = line.substr(end);
    while (true) {
      rest = TrimSpace(rest);
      if (rest.empty()) break;
      size_t e = rest.find_first_of(" \t");
      std::string_view ext = rest.substr(0, e);
      // Built up rather than "." + std::string(ext): g++ 12 warns falsely
      // (-Wrestrict) about the inlined insert at the front.
      std::string key(1, '.');
      key.append(ext);
      table.emplace(std::move(key), std::string(type));
      if (e == std::string_view::npos) break;
      rest.remove_prefix(e);
    }
  });
}

std::string contentTypeByExtension(std::string_view ext) {
  if (ext.empty()) return "";
  const ContentTypeTable& sys = SystemTable();
  if (auto it = sys.find(ext); it != sys.end()) return WithCharset(it->second);
  const ContentTypeTable& builtin = builtinContentTypes();
  if (auto it = builtin.find(ext); it != builtin.end()) return it->second;
  return "";
}

}  // namespace qv
