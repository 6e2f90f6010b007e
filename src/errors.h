// errors: the program's error value.
//
// An Error carries the text that a person reads and may wrap one inner error,
// whose text it usually ends with ("C1001/a.pdf: " + inner). A layer may carry
// an ApiError (HTTP status, service message, machine-readable code); callers
// find it through any number of wrapping layers with FindApiError. Foreign
// error codes (errno, CURLcode, OpenSSL) are turned into an Error once, at the
// edge of the module that calls the foreign library.
//
// Thread rule: an Error is an immutable value; copies share the inner chain
// read-only, so errors may be passed freely between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The answer of the service with a status of 300 or above. The error's text is
// Msg alone.
struct ApiError {
  int64_t Status = 0;
  std::string Msg;
  std::string Code;
};

// What kind of failure a layer reports, where callers must tell them apart.
enum class ErrorKind {
  kOther,
  kEndOfStream,  // the peer closed the stream (or sent a WebSocket close frame)
  kTimeout,      // a deadline passed
  kFileChanged,  // a file being sent changed its length meanwhile (local, not the network)
  kNotFound,     // a file, or a folder on its path, does not exist
  kFileHeld,     // another program has the file open and shares it with no one (Windows)
};

class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kOther);

  // An error whose text is api.Msg and which carries api for FindApiError.
  static Error Api(ApiError api);

  // An error whose text is prefix + inner.text(); inner stays reachable.
  // Wrap("C1001/a.pdf: ", e) is the "%s: %w" form used for per-file errors.
  static Error Wrap(std::string prefix, Error inner);

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  // The wrapped error, or nullptr.
  const Error* inner() const { return inner_.get(); }
  // The ApiError carried by this layer itself, or nullptr.
  const ApiError* api() const { return api_ ? &*api_ : nullptr; }

  // True when this layer or any wrapped one has kind k.
  bool Is(ErrorKind k) const;

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kOther;
  std::optional<ApiError> api_;
  std::shared_ptr<const Error> inner_;
};

// The first ApiError found in err or in any error it wraps; nullptr if none.
const ApiError* FindApiError(const Error& err);

// An error for a failed system call: "<what>: <strerror(err)>", of the kind
// the caller names (the errno value alone does not decide it).
Error ErrnoError(std::string_view what, int err, ErrorKind kind = ErrorKind::kOther);

// Result<T> holds a T or an Error; Result<> is the form for operations that
// return nothing on success.
template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text, ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}

}  // namespace qv
