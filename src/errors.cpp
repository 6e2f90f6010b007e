#include "errors.h"

#include "platform.h"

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
  std::string text(what);
  text += ": ";
  text += platform::errnoMessage(err);
  return Error(std::move(text), kind);
}

}  // namespace qv
