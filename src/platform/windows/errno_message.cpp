// errnoMessage and releaseFreeMemory of platform.h on the Windows C library.
#include <malloc.h>

#include <cstring>

#include "platform.h"

namespace qv::platform {

std::string errnoMessage(int err) {
  char buf[256];
  // The Windows C library has strerror_s, which always fills buf.
  return strerror_s(buf, sizeof buf, err) == 0 ? buf : "Unknown error";
}

void releaseFreeMemory() { (void)_heapmin(); }

}  // namespace qv::platform
