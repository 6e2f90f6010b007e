// watch_source: the pieces of the Windows tree watch below platform_watch.h —
// where the folder's change notices come from (the system's folder handle,
// or a test's script), and the watch that reads them on a thread of its own
// and turns each notice into a call of its receiver. watch.cpp beside it
// implements watchTree with them; the layer's tests drive the watch through
// a scripted source.
//
// Windows only.
//
// Thread rule: a ChangeSource is used by one watch's thread, but for Stop,
// which any thread may call, and StillRoot, which the watch's owner calls.
#pragma once

#include "win.h"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform_watch.h"

namespace qv::platform::win {

// One finished read of change notices.
struct ChangeRead {
  DWORD error = ERROR_SUCCESS;  // the read's outcome
  DWORD bytes = 0;              // of FILE_NOTIFY_INFORMATION records in the buffer
};

class ChangeSource {
 public:
  virtual ~ChangeSource() = default;
  // Asks for the next notices of the whole tree into buf (size bytes,
  // DWORD-aligned). Returns ERROR_SUCCESS once the read is under way, else
  // the system's error for the request.
  virtual DWORD Begin(void* buf, DWORD size) = 0;
  // Waits until the read begun last has finished, and returns how; nullopt
  // once Stop was called.
  virtual std::optional<ChangeRead> Wait() = 0;
  // Makes the current and every later Wait return nullopt.
  virtual void Stop() = 0;
  // True while the root path still names the folder being read.
  virtual bool StillRoot() = 0;
  // What stands at rel below the root now ("\\" between names): a file, a
  // folder, or kGone when nothing does.
  virtual NoticeKind KindOf(std::wstring_view rel) = 0;
};

// The size of the notice buffer: 64 KiB, the most a network share accepts.
inline constexpr DWORD kNoticeBuffer = 64 * 1024;

// The system's source for root: the folder opened for listing with backup
// semantics, overlapped, shared for reading, writing and deletion (so that
// people can still rename or remove it). Refusals: the folder is missing or
// not a folder (rootMissing), or cannot be opened.
std::expected<std::unique_ptr<ChangeSource>, WatchRefusal> openChangeSource(const std::string& root);

// Watches through source: begins the first read before it returns (a folder
// that gives no change notices, ERROR_INVALID_FUNCTION or
// ERROR_NOT_SUPPORTED, is refused here), then waits for each read on a
// thread of its own and reports to events: every notice as Changed (a
// folder's "modified" notice, which only says that something inside changed,
// is left to the notices of what changed); a read of 0 bytes (the buffer
// overflowed) or ERROR_NOTIFY_ENUM_DIR as Lost; a read that fails as Ended
// (rootGone when the folder or its drive went, or access to it ended).
WatchStart watchWith(std::unique_ptr<ChangeSource> source, const std::string& root, WatchEvents& events);

}  // namespace qv::platform::win
