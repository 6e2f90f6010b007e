// tray_state: what the notification-area icon shows — which of its four
// pictures, the tooltip in words, the menu's pause item — and when a notice
// asks a person to act, decided from the Store and the Syncer; and the watcher
// that keeps a platform Tray (platform_tray.h) in step with them.
//
// The icon's states, the first that applies:
//   needs attention: not paired; removals held back for confirmation; the
//     last pass's error on the page; no folder chosen; settings or the file
//     table that could not be saved;
//   paused;
//   sending: files left to send, or no pass has ended yet ("starting…");
//   up to date.
// Notices, each once per occurrence and again only after its condition has
// cleared: the removal guard holds files back; the service disconnected this
// computer; the folder could not be opened at 3 passes in a row.
//
// Thread rule: TrayInputOf takes the Store's lock and the Syncer's one after
// the other, never both. TrayViewOf and FitUtf16 are pure; a TrayNotices
// belongs to one thread. WatchTray runs on a thread of its own and holds no
// lock while it calls the Tray.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform_tray.h"

namespace qv {

class Store;
class Syncer;

// What the icon's decision reads, copied out of the Store and the Syncer.
struct TrayInput {
  bool Paired = false;     // a token is stored
  std::string Folder;      // empty: none chosen
  bool Paused = false;
  bool Unsaved = false;    // the last save of config.json or state.json failed
  bool Started = false;    // a pass has ended since the program started
  std::string LastError;   // the error the page shows
  int64_t Pending = 0;
  int64_t NeedConfirm = 0;
  int64_t Revoked = 0;         // times the service disconnected this computer
  int64_t FolderFailures = 0;  // passes in a row whose folder could not be opened
};

// The longest tooltip in UTF-16 units (the shell keeps 128 with the final
// zero), and the longest notice text.
inline constexpr size_t kTrayTipUnits = 127;
inline constexpr size_t kTrayNoticeUnits = 255;

// Reads the input: the Store's fields under its lock, then a Syncer snapshot.
TrayInput TrayInputOf(Store& st, const Syncer& sy);

// The picture, the tooltip and the menu's pause item for in.
platform::TrayShow TrayViewOf(const TrayInput& in);

// text as one line of at most units UTF-16 units: invalid UTF-8 becomes
// U+FFFD, control characters (line breaks, tabs) blanks; a longer text is cut
// at a character boundary and ends in "…". A character beyond U+FFFF counts
// two units.
std::string FitUtf16(std::string_view text, size_t units);

// Remembers which notices were given, so that each occurrence gives one.
class TrayNotices {
 public:
  // The notices that in starts (none, usually), in the order to show them.
  std::vector<platform::TrayNotice> Next(const TrayInput& in);

 private:
  bool confirmShown_ = false;  // held-back removals were told of
  bool revokedShown_ = false;  // the disconnection was told of, not paired since
  int64_t revokedSeen_ = 0;
  bool folderShown_ = false;   // the unreadable folder was told of
};

// Keeps tray in step with st and sy until stop is requested: shows the view
// at once, then after every change that the Syncer signals (Syncer::Changed),
// and gives each notice that a change starts. Bursts of changes (a pass
// sending many small files) are shown at most once per minGap.
void WatchTray(std::stop_token stop, Store& st, Syncer& sy, platform::Tray& tray,
               std::chrono::milliseconds minGap = std::chrono::milliseconds(500));

}  // namespace qv
