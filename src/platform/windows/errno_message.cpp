// errnoMessage of platform.h on the Windows C library.
#include <cstring>

#include "platform.h"

namespace qv::platform {

std::string errnoMessage(int err) {
  char buf[256];
  // The Windows C library has strerror_s, which always fills buf.
  return strerror_s(buf, sizeof buf, err) == 0 ? buf : "Unknown error";
}

}  // namespace qv::platform
