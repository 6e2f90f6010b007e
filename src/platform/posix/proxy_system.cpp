// Linux has no system-wide proxy setting that programs share: only the
// environment's rules apply there.
#include "platform.h"

namespace qv::platform {

Result<SystemProxySetting> systemProxySetting(std::string_view) { return SystemProxySetting{}; }

}  // namespace qv::platform
