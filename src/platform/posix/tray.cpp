// The notification-area icon on POSIX: none. A status icon of the Linux
// desktops (a StatusNotifierItem with its menu over the session bus) is not
// built; the page is the whole interface there, as it is on Windows without a
// taskbar.

#include "platform_tray.h"

namespace qv::platform {

std::unique_ptr<Tray> StartTray(TrayActions, TrayTimings) { return nullptr; }

}  // namespace qv::platform
