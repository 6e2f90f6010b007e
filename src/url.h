// url: the program's one URL parser, its percent-encoding, and the reading of
// the host parts of addresses: "host:port" splitting and IP address literals.
// The live line (its dial URL and its proxy), the connections (their dial
// address and whether TLS names the server), proxy selection, the service
// client (its request URLs and redirects) and the page's links all read and
// write URLs here, so that they agree on where a host ends, what counts as an
// address and which bytes travel escaped.
//
// Thread rule: pure functions.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"

namespace qv {

// A host and a port taken from "host:port" or "[v6addr]:port".
struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// Splits address. Errors: "address <address>: missing port in address" when
// there is no port, "...: missing ']' in address" and "...: too many colons
// in address" for malformed forms. An empty host or port is not an error.
Result<HostPort> SplitHostPort(std::string_view address);

// An IP address in 16-byte form; an IPv4 address is kept as ::ffff:a.b.c.d
// and flagged, so that one comparison serves both families.
struct IP {
  std::array<unsigned char, 16> b{};
  bool v4 = false;
};

// Reads an IPv4 address in dotted decimal (four parts, no leading zero, none
// above 255) or an IPv6 address without brackets (groups of up to four hex
// digits, one "::", an IPv4 tail allowed; no zone). Returns nullopt for
// anything else, a host name included.
std::optional<IP> ParseIP(std::string_view s);

// The parts of "scheme://[user@]host[:port][/path][?query][#fragment]".
struct URL {
  std::string scheme;      // lower case
  std::string host;        // as written, without brackets
  std::string port;        // decimal digits as written; empty when none is given
  std::string hostPort;    // the authority as written, without the user part
  bool bracketed = false;  // host written in brackets (an IPv6 address)
  std::string path;        // as written (not decoded), up to "?"; may be empty
  std::string query;       // after "?", without it; empty when there is none
};

// Parses url; a bracketed IPv6 address may stand as host. Errors: "parse
// \"<url>\": " and the reason: "invalid control character in URL", "missing
// protocol scheme", "first path segment in URL cannot contain colon" (a bad
// scheme), "missing host", "missing ']' in host", "invalid port after host",
// "invalid character in host name", "invalid port \":<port>\" after host".
// The path is not checked; its escapes are the caller's concern.
Result<URL> ParseURL(std::string_view url);

// The port the scheme uses when a URL gives none: "443" for https, else "80".
std::string DefaultPort(std::string_view scheme);

// True when a and b have one origin: the same scheme, the same host (letter
// case aside) and the same port, a missing one read as the scheme's default.
bool SameOrigin(const URL& a, const URL& b);

// The absolute URL that ref, a redirect's Location, names when read against
// base: ref itself when it has a scheme; base's scheme before a ref that
// starts with "//" (or backslashes in place of the slashes: it names a host of
// its own); else base's scheme and authority with ref's absolute path, or
// ref's relative path merged into base's directory ("." and ".." segments
// resolved), or base's path with ref's query. A fragment is left out. The
// result is not checked: ParseURL tells whether it is one.
std::string ResolveReference(const URL& base, std::string_view ref);

// True when location, a redirect's target (an absolute URL, or a reference
// read against from as ResolveReference reads it), names from's origin (see
// above). A reference that starts with "//" (or a backslash in place of a
// slash) names a host of its own; a location that cannot be read is another
// origin.
bool SameOrigin(const URL& from, std::string_view location);

// True for the bytes that never need escaping: ASCII letters, digits, "-",
// ".", "_" and "~".
constexpr bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// s with every byte escaped as "%XX" (upper-case hex) but the unreserved ones
// and those in keep.
std::string PercentEncode(std::string_view s, std::string_view keep = {});

// A query value in the form-urlencoded way: PercentEncode with nothing kept,
// but a blank becomes "+".
std::string QueryEscape(std::string_view s);

// A form-urlencoded value decoded: "+" is a blank and "%XX" (either letter
// case) the byte XX. Returns nullopt for a "%" not followed by two hex digits.
std::optional<std::string> QueryUnescape(std::string_view s);

}  // namespace qv
