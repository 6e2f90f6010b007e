// The tree watch on Windows: ReadDirectoryChangesW on the root with the
// sub-tree flag (names of files and folders, sizes, last writes) into a
// 64 KiB buffer, overlapped, waited for on a thread of the watch's own.

#include "watch_source.h"

#include <thread>
#include <utility>

namespace qv::platform {

namespace win {

namespace {

// Keeps an overlapped change read open on a root folder and turns finished reads into calls on
// WatchEvents, made from the watch's own thread. watchTree opens the folder as a ChangeSource, and
// watchWith wraps that in a NoticeWatch, whose loop waits, reports, then starts the next read into
// the same buffer. Begin and Wait therefore have to alternate, with at most one read open at a
// time. A stop reaches the loop through a second event that Wait watches beside the read's own.
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;

// Errors that mean the folder itself went: removed, its drive or share gone.
bool folderGone(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_ACCESS_DENIED:  // a folder being removed
    case ERROR_NOT_READY:
    case ERROR_BAD_NETPATH:
    case ERROR_NETNAME_DELETED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DIRECTORY:
      return true;
    default:
      return false;
  }
}

// Some file systems cannot report changes at all and answer with one of these two codes. They get
// a message of their own, because the plain system text would not tell the user that the folder's
// location is the reason.
Error readError(const std::string& root, DWORD err) {
  if (err == ERROR_INVALID_FUNCTION || err == ERROR_NOT_SUPPORTED) {
    return Error("the folder " + root + " gives no change notices (" + systemMessage(err) + ")");
  }
  return winError("watch " + root, err);
}

// The identity of an open file: its volume and its index on it.
struct FileId {
  DWORD volume = 0;
  DWORD high = 0;
  DWORD low = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> idOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// Owns its three handles from construction on. reading_ is true from a successful Begin until Wait
// sees that read finish; during that time ov_ must neither move nor be reset, because the system
// writes to it.
class SystemSource : public ChangeSource {
 public:
  SystemSource(std::wstring root, HANDLE dir, HANDLE done, HANDLE stop, FileId id)
      : root_(std::move(root)), dir_(dir), done_(done), stop_(stop), id_(id) {}
  ~SystemSource() override {
    if (reading_) {
      // CancelIoEx only asks for the end of the read. The waiting GetOverlappedResult returns once
      // the system has let go of ov_, which would otherwise be written to after this object is
      // gone. A stop leaves reading_ true, so this is the usual path then.
      CancelIoEx(dir_, &ov_);
      DWORD n = 0;
      GetOverlappedResult(dir_, &ov_, &n, TRUE);
    }
    CloseHandle(dir_);
    CloseHandle(done_);
    CloseHandle(stop_);
  }

  DWORD Begin(void* buf, DWORD size) override {
    ov_ = OVERLAPPED{};
    ov_.hEvent = done_;
    ResetEvent(done_);
    if (!ReadDirectoryChangesW(dir_, buf, size, TRUE, kFilter, nullptr, &ov_, nullptr)) return GetLastError();
    reading_ = true;
    return ERROR_SUCCESS;
  }

  std::optional<ChangeRead> Wait() override {
    // When both events are set the lower index wins, so a finished read is handled before a stop.
    // The stop is not lost: its event is manual-reset and stays set for the next Wait.
    const HANDLE handles[2] = {done_, stop_};
    const DWORD w = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (w == WAIT_OBJECT_0 + 1) return std::nullopt;  // stopped
    // reading_ stays true here, so the destructor still cancels the open read.
    if (w != WAIT_OBJECT_0) return ChangeRead{GetLastError(), 0};  // the wait itself failed
    reading_ = false;
    ChangeRead r;
    if (!GetOverlappedResult(dir_, &ov_, &r.bytes, FALSE)) r.error = GetLastError();
    return r;
  }

  void Stop() override { SetEvent(stop_); }

  // A folder can be moved away and another put at its path, while dir_ goes on following the
  // first. The path is therefore opened afresh and its identity compared with the one taken at the
  // start. Only constant members are read, so this can run while the watch's thread sits in Wait.
  bool StillRoot() override {
    HANDLE h = CreateFileW(root_.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const std::optional<FileId> now = idOf(h);
    CloseHandle(h);
    return now && *now == id_;
  }

  // Looks at the disk now, not at the moment of the change: a file created and deleted before its
  // notice is read comes out as kGone.
  NoticeKind KindOf(std::wstring_view rel) override {
    std::wstring p = root_;
    if (!p.empty() && p.back() != L'\\') p += L'\\';
    p += rel;
    const DWORD a = GetFileAttributesW(p.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return NoticeKind::kGone;
    return (a & FILE_ATTRIBUTE_DIRECTORY) != 0 ? NoticeKind::kFolder : NoticeKind::kFile;
  }

 private:
  const std::wstring root_;
  const HANDLE dir_;
  const HANDLE done_;
  const HANDLE stop_;
  const FileId id_;
  OVERLAPPED ov_{};
  bool reading_ = false;
};

class NoticeWatch : public TreeWatch {
 public:
  NoticeWatch(std::unique_ptr<ChangeSource> source, std::string root, WatchEvents& events)
      : source_(std::move(source)), root_(std::move(root)), events_(events),
        buffer_(std::make_unique<DWORD[]>(kNoticeBuffer / sizeof(DWORD))) {}
  ~NoticeWatch() override {
    // The stop must come before the join, since Wait has no time limit. No event is reported after
    // the join, so events_ has to live until then. Destroying the watch from inside one of its own
    // events would make the thread join itself.
    source_->Stop();
    if (thread_.joinable()) thread_.join();
  }

  bool StillRoot() const override { return source_->StillRoot(); }

  DWORD begin() { return source_->Begin(buffer_.get(), kNoticeBuffer); }
  void start() {
    thread_ = std::jthread([this] { run(); });
  }

 private:
  void run() {
    for (;;) {
      const std::optional<ChangeRead> read = source_->Wait();
      if (!read) return;
      // Both cases mean that more changed than the buffer could hold: the system drops the
      // details, and there are no records to deliver. The watch itself goes on with a new read.
      if (read->error == ERROR_NOTIFY_ENUM_DIR || (read->error == ERROR_SUCCESS && read->bytes == 0)) {
        events_.Lost();
      } else if (read->error == ERROR_OPERATION_ABORTED) {
        return;
      } else if (read->error != ERROR_SUCCESS) {
        events_.Ended(readError(root_, read->error), folderGone(read->error));
        return;
      } else {
        deliver(read->bytes);
      }
      // Changes made between two reads are kept by the system for the open handle, within limits.
      // Slow event handlers delay this call and so make a Lost more likely.
      if (const DWORD err = begin(); err != ERROR_SUCCESS) {
        events_.Ended(readError(root_, err), folderGone(err));
        return;
      }
    }
  }

  // rel as the portable side names it: UTF-8, "/" between names.
  const std::string& portable(std::wstring_view rel) {
    // The returned reference is to rel_ and is overwritten by the next call.
    rel_ = narrow(rel);
    for (char& c : rel_) {
      if (c == '\\') c = '/';
    }
    return rel_;
  }

  // Walks the chain of records in the buffer, each giving the distance to the next. FileNameLength
  // counts bytes and the name has no final zero: "a.txt" has length 10, hence 5 characters.
  // Renaming it to "b.txt" gives two records; the first is only remembered, and the second reports
  // both names.
  void deliver(DWORD bytes) {
    const auto* base = reinterpret_cast<const unsigned char*>(buffer_.get());
    std::wstring oldName;  // a move's old name, waiting for its new one
    bool haveOld = false;
    for (DWORD off = 0; off + sizeof(FILE_NOTIFY_INFORMATION) <= bytes;) {
      const auto* n = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + off);
      const std::wstring_view name(n->FileName, n->FileNameLength / sizeof(WCHAR));
      // An old name without its new name directly after it has no known destination, so it counts
      // as gone. It is reported before the current record to keep the order of events.
      if (haveOld && n->Action != FILE_ACTION_RENAMED_NEW_NAME) {
        events_.Changed(portable(oldName), NoticeKind::kGone);
        haveOld = false;
      }
      switch (n->Action) {
        case FILE_ACTION_RENAMED_OLD_NAME:
          oldName.assign(name);
          haveOld = true;
          break;
        case FILE_ACTION_REMOVED:
          events_.Changed(portable(name), NoticeKind::kGone);
          break;
        case FILE_ACTION_MODIFIED: {
          const NoticeKind kind = source_->KindOf(name);
          // A folder's last write changes when entries in it come or go, and those have notices of
          // their own.
          if (kind != NoticeKind::kFolder) events_.Changed(portable(name), kind);
          break;
        }
        case FILE_ACTION_RENAMED_NEW_NAME: {
          // Both names are the same entry: what stands at the new one tells.
          const NoticeKind kind = source_->KindOf(name);
          // The old name no longer exists to be looked at, so it takes the kind found at the new
          // one; that tells the receiver whether a file or a folder moved.
          if (haveOld) events_.Changed(portable(oldName), kind);
          haveOld = false;
          events_.Changed(portable(name), kind);
          break;
        }
        default:  // FILE_ACTION_ADDED, and any the system adds later
          events_.Changed(portable(name), source_->KindOf(name));
          break;
      }
      if (n->NextEntryOffset == 0) break;
      off += n->NextEntryOffset;
    }
    // A pair split over two reads ends up here. The new name then opens the next buffer and is
    // reported alone.
    if (haveOld) events_.Changed(portable(oldName), NoticeKind::kGone);
  }

  std::unique_ptr<ChangeSource> source_;
  const std::string root_;
  WatchEvents& events_;
  std::unique_ptr<DWORD[]> buffer_;  // DWORD-aligned, as the system wants it
  std::string rel_;                  // the path being reported, reused
  std::jthread thread_;
};

}  // namespace

std::expected<std::unique_ptr<ChangeSource>, WatchRefusal> openChangeSource(const std::string& root) {
  const std::wstring path = callPath(root);
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    return std::unexpected(WatchRefusal{winError("watch " + root, err), folderGone(err)});
  }
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return std::unexpected(WatchRefusal{Error("watch " + root + ": not a folder"), true});
  }
  // Sharing deletion lets other programs rename or remove the folder while it is watched. Backup
  // semantics are required to open a folder at all, and the overlapped flag lets Wait watch for a
  // stop too.
  HANDLE dir = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (dir == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // The attributes were readable just before, so a denied open points to missing rights here,
    // not to a folder being removed as it does in a running watch.
    return std::unexpected(WatchRefusal{winError("watch " + root, err), folderGone(err) && err != ERROR_ACCESS_DENIED});
  }
  const std::optional<FileId> id = idOf(dir);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!id || done == nullptr || stop == nullptr) {
    const DWORD err = GetLastError();
    CloseHandle(dir);
    if (done != nullptr) CloseHandle(done);
    if (stop != nullptr) CloseHandle(stop);
    return std::unexpected(WatchRefusal{winError("watch " + root, err)});
  }
  return std::make_unique<SystemSource>(path, dir, done, stop, *id);
}

WatchStart watchWith(std::unique_ptr<ChangeSource> source, const std::string& root, WatchEvents& events) {
  auto watch = std::make_unique<NoticeWatch>(std::move(source), root, events);
  // The first read starts before the thread does, so a folder that gives no notices is refused
  // through the return value and not through Ended.
  if (const DWORD err = watch->begin(); err != ERROR_SUCCESS) {
    return std::unexpected(WatchRefusal{readError(root, err), false});
  }
  watch->start();
  return watch;
}

}  // namespace win

WatchStart watchTree(const std::string& root, WatchEvents& events) {
  auto source = win::openChangeSource(root);
  if (!source) return std::unexpected(source.error());
  return win::watchWith(std::move(*source), root, events);
}

}  // namespace qv::platform
