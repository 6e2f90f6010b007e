// content_type: the table of content types by file extension that uploads
// use — built-in entries, overridden by the types the system registers
// (read once, on first use, from what the platform layer hands over:
// platform::registeredContentTypes in platform.h).
//
// Thread rule: the table is built once under std::call_once and read-only
// afterwards; any thread may look up.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace qv {

// Extension with its dot (".pdf") -> content type.
using ContentTypeTable = std::map<std::string, std::string, std::less<>>;

// The built-in entries.
const ContentTypeTable& builtinContentTypes();

// Adds the entries of a shared-mime-info "globs2" file (weight:type:glob
// lines, highest weight first). Only plain "*.ext" globs count; the first
// entry for an extension wins, and entries already in table stay.
void parseMimeGlobs(std::string_view text, ContentTypeTable& table);

// Adds the entries of a mime.types file ("type ext ext ..." lines, "#"
// comments); entries already in table stay.
void parseMimeTypes(std::string_view text, ContentTypeTable& table);

// The content type for ext (with its dot, already lower case): the system's
// entry, else the built-in one, else empty text. Text types without a
// charset get "; charset=utf-8".
std::string contentTypeByExtension(std::string_view ext);

}  // namespace qv
