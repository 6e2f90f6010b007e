// errnoMessage and releaseFreeMemory of platform.h on the GNU C library.
#include <malloc.h>

#include <cstring>

#include "platform.h"

namespace qv::platform {

std::string errnoMessage(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  return strerror_r(err, buf, sizeof buf);
}

void releaseFreeMemory() { (void)malloc_trim(0); }

}  // namespace qv::platform
