// Linux has no system-wide proxy setting that programs share: only the
// environment's rules apply there.
#include "proxy.h"

namespace qv::platform {

Result<std::string> systemProxyFor(std::string_view) { return std::string(); }

}  // namespace qv::platform
