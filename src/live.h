// live: the parts of the live line that need no connection — the file request
// the service sends (LiveRequest and its decoder), the failure messages the
// program sends back, and the mapping of a requested relative path to a file
// inside the folder (resolveLocal). The live loop itself is Syncer::LiveLoop
// (syncer.h), implemented in live.cpp beside these.
//
// Thread rule: no state; every function may run on any thread at once.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "errors.h"
#include "platform_fs.h"

namespace qv {

// The one message the program acts on: {"t":"get","rid":…,"path":…}. A key
// missing from the message leaves its field empty.
struct LiveRequest {
  std::string T;     // "t": the message type; only "get" leads to a delivery
  std::string Rid;   // "rid": the service's request id, handed back unchanged
  std::string Path;  // "path": relative path, "/" or "\" as separator

  bool operator==(const LiveRequest&) const = default;
};

// Decodes one text message. Keys match the fields without regard to letter
// case ("RID" fills Rid) and other keys are ignored; null counts as missing.
// Errors: the parser's for text that is not JSON, "json: not an object", and
// the reader's mismatch for a field of the wrong type (a number as "rid"): the
// whole message is then to be ignored.
Result<LiveRequest> decodeLiveRequest(std::string_view text);

// s as a JSON string literal, quotes included, escaped as the program's JSON
// writer escapes ("<", ">" and "&" as \u003c, \u003e, \u0026).
std::string quote(std::string_view s);

// The failure message for a request id:
// {"t":"fail","rid":<quote(rid)>,"error":<error>} with error "missing" or
// "send failed", written without blanks.
std::string failMessage(std::string_view rid, std::string_view error);

// The file that rel names inside folder, opened for reading (its path() is
// the full local path), or an error when the request must be refused: rel
// empty, absolute, starting with a drive ("C:") or two separators, holding an
// empty, "." or ".." component (so a leading, trailing or doubled separator
// is refused), a name that wanted() refuses with exts, a symbolic link (on
// Windows a reparse point) as the file or as any folder on the way, the
// folder itself included, or anything but a regular file of at most
// MaxFileSize bytes. "/" and "\" are both separators in rel. The scan's
// depth and folder-name rules do not apply: a file in the root or under a "$"
// or "." folder is delivered. The checks and the open are one step, so a link
// put in place meanwhile is refused too. A file that passes the name checks
// but that another program holds and shares with no one fails with the open's
// error, of kind ErrorKind::kFileHeld (the delivery fails; the file is not
// missing). The error's text of every other refusal is not for the page: it
// is answered as "missing".
Result<fs::InputFile> resolveLocal(std::string_view folder, std::string_view rel,
                                   std::span<const std::string> exts);

}  // namespace qv
