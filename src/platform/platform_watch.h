// platform_watch: the system's change notices for one folder tree. A watch
// turns what the system reports into calls on a WatchEvents receiver: "this
// entry changed", "notices were lost", "the watch has ended". It decides
// nothing about which changes matter or when to act; that is the portable
// watch module's (watch.h).
//
// Implemented by posix/watch.cpp (inotify, one watch per folder, on a thread
// of the watch's own that blocks in poll) and windows/watch.cpp
// (ReadDirectoryChangesW over the whole tree, overlapped, on a thread of its
// own that blocks in the wait for the read). System error codes become
// Errors here.
//
// Thread rule: a TreeWatch calls its receiver from its own thread only, one
// call at a time, and never after its destructor has returned. StillRoot may
// be called from any one thread at a time besides.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "errors.h"

namespace qv::platform {

// What a notice names: a file, a folder, or an entry already gone when the
// notice was read (a removal or the old name of a move), whose kind the
// system does not tell.
enum class NoticeKind { kFile, kFolder, kGone };

// The receiver of one watch's notices.
class WatchEvents {
 public:
  virtual ~WatchEvents() = default;
  // The entry at rel (relative to the root, "/" between names) was added,
  // written, removed, or moved from or to there.
  virtual void Changed(std::string_view rel, NoticeKind kind) = 0;
  // The system dropped notices (its queue or buffer overflowed): anything in
  // the tree may have changed.
  virtual void Lost() = 0;
  // The watch has stopped by itself; no call follows. rootGone: the root was
  // removed, moved away or its drive went (cause tells which); otherwise the
  // system refused to go on (a limit reached while a new folder was added).
  virtual void Ended(const Error& cause, bool rootGone) = 0;
  // Where the system watches one folder at a time: whether the sub-folder at
  // rel gets a watch of its own (asked for every folder found or made).
  virtual bool WatchFolder(std::string_view rel) = 0;
};

// A running watch; its destructor stops it (its thread ends and no call of
// the receiver follows).
class TreeWatch {
 public:
  virtual ~TreeWatch() = default;
  // True while the root path still names the folder being watched: false
  // once it was removed, renamed or replaced by another folder.
  virtual bool StillRoot() const = 0;
};

// Why no watch could be had.
struct WatchRefusal {
  Error cause;
  // The root does not exist or is not a folder (a drive unplugged): try again
  // once it is back. Otherwise the system gives no notices for it (a network
  // share without them, a limit of watches reached, access denied).
  bool rootMissing = false;
};

using WatchStart = std::expected<std::unique_ptr<TreeWatch>, WatchRefusal>;

// Starts watching the tree below root (and root itself) and reports to
// events, which must outlive the watch. Returns when the watch is in place:
// a change made after the return is reported. Errors: the refusals above.
WatchStart watchTree(const std::string& root, WatchEvents& events);

}  // namespace qv::platform
