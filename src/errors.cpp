#include "errors.h"

#include <cstring>

namespace qv {

Error::Error(std::string text, ErrorKind kind) : text_(std::move(text)), kind_(kind) {}

Error Error::Api(ApiError api) {
  Error e(api.Msg);
  e.api_ = std::move(api);
  return e;
}

Error Error::Wrap(std::string prefix, Error inner, ErrorKind kind) {
  // Appending (rather than prefix + text) also keeps g++ 12 from a false
  // -Wrestrict warning.
  prefix.append(inner.text());
  Error e(std::move(prefix), kind);
  e.inner_ = std::make_shared<const Error>(std::move(inner));
  return e;
}

bool Error::Is(ErrorKind k) const {
  for (const Error* e = this; e != nullptr; e = e->inner()) {
    if (e->kind() == k) return true;
  }
  return false;
}

const ApiError* FindApiError(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->inner()) {
    if (const ApiError* api = e->api()) return api;
  }
  return nullptr;
}

Error ErrnoError(std::string_view what, int err, ErrorKind kind) {
  char buf[256];
#ifdef _WIN32
  // The Windows C library has strerror_s, which always fills buf.
  const char* msg = strerror_s(buf, sizeof buf, err) == 0 ? buf : "Unknown error";
#else
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
#endif
  std::string text(what);
  text += ": ";
  text += msg;
  return Error(std::move(text), kind);
}

}  // namespace qv
