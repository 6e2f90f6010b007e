// tray_state: the icon's state, tooltip and notices (see tray_state.h).

#include "tray_state.h"

#include <optional>

#include "config.h"
#include "mutex.h"
#include "syncer.h"
#include "text.h"

namespace qv {

namespace {

constexpr std::string_view kName = "Quorvex Sync";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026, one UTF-16 unit

std::string files(int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + std::string(n == 1 ? one : many);
}

// Why a person is needed, in words for the tooltip; nullopt when nobody is.
std::optional<std::string> attention(const TrayInput& in) {
  if (!in.Paired) return "connect this computer on the page";
  if (in.NeedConfirm > 0) {
    return files(in.NeedConfirm, " file is missing from the folder", " files are missing from the folder");
  }
  if (!in.LastError.empty()) return in.LastError;
  if (in.Folder.empty()) return "choose the folder on the page";
  if (in.Unsaved) return "settings could not be saved, the disk may be full";
  return std::nullopt;
}

platform::TrayNotice notice(std::string text) {
  return platform::TrayNotice{.title = std::string(kName), .text = FitUtf16(text, kTrayNoticeUnits)};
}

// Waits until the deadline or a request to stop.
void waitStop(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  Mutex m;
  CondVar cv;
  MutexLock l(m);
  cv.WaitUntil(m, stop, deadline, [] { return false; });
}

}  // namespace

TrayInput TrayInputOf(Store& st, const Syncer& sy) {
  TrayInput in;
  {
    MutexLock l(st.mu);
    in.Paired = !st.Cfg.Token.empty();
    in.Folder = st.Cfg.Folder;
    in.Paused = st.Cfg.Paused;
    in.Unsaved = st.Unsaved();
  }
  const SyncStatus s = sy.Snapshot();
  in.Started = s.LastRun != std::chrono::system_clock::time_point{};
  in.LastError = s.LastError;
  in.Pending = s.Pending;
  in.NeedConfirm = s.NeedConfirm;
  in.Revoked = s.Revoked;
  in.FolderFailures = s.FolderFailures;
  return in;
}

platform::TrayShow TrayViewOf(const TrayInput& in) {
  using platform::TrayIcon;
  platform::TrayShow show{.icon = TrayIcon::kUpToDate, .tip = {}, .paused = in.Paused};
  std::string words;
  if (std::optional<std::string> why = attention(in)) {
    show.icon = TrayIcon::kAttention;
    words = "needs attention: " + *why;
  } else if (in.Paused) {
    show.icon = TrayIcon::kPaused;
    words = "paused";
  } else if (in.Pending > 0) {
    show.icon = TrayIcon::kSending;
    words = "sending " + files(in.Pending, " file", " files");
  } else if (!in.Started) {
    show.icon = TrayIcon::kSending;
    words = "starting\xE2\x80\xA6";
  } else {
    words = "up to date";
  }
  show.tip = FitUtf16(std::string(kName) + ": " + words, kTrayTipUnits);
  return show;
}

std::string FitUtf16(std::string_view text, size_t units) {
  if (units == 0) return {};
  const std::string valid = ToValidUtf8(text);
  std::string out;
  out.reserve(valid.size());
  size_t used = 0;
  size_t cut = 0;  // the longest prefix of out that leaves a unit for the ellipsis
  for (size_t i = 0; i < valid.size();) {
    const size_t n = Utf8Length(valid, i);  // never 0: the text is valid
    const size_t w = n == 4 ? 2 : 1;        // beyond U+FFFF: a surrogate pair
    if (used + w > units) {
      out.resize(cut);
      return out + std::string(kEllipsis);
    }
    const auto b = static_cast<unsigned char>(valid[i]);
    if (b < 0x20 || b == 0x7F) {
      out.push_back(' ');
    } else {
      out.append(valid, i, n);
    }
    used += w;
    if (used < units) cut = out.size();
    i += n;
  }
  return out;
}

std::vector<platform::TrayNotice> TrayNotices::Next(const TrayInput& in) {
  std::vector<platform::TrayNotice> out;
  if (in.NeedConfirm > 0 && !confirmShown_) {
    out.push_back(notice(files(in.NeedConfirm, " file is missing from the folder.",
                               " files are missing from the folder.") +
                         " Nothing is removed from Quorvex until you confirm on the page."));
  }
  confirmShown_ = in.NeedConfirm > 0;

  if (in.Paired) {
    revokedShown_ = false;
  } else if (in.Revoked > revokedSeen_ && !revokedShown_) {
    out.push_back(notice("Quorvex disconnected this computer. Connect it again on the page with a new code "
                         "from the admin panel."));
    revokedShown_ = true;
  }
  revokedSeen_ = in.Revoked;

  constexpr int64_t kFolderTries = 3;
  if (in.FolderFailures >= kFolderTries && !folderShown_) {
    out.push_back(notice("The folder " + in.Folder + " could not be opened " + std::to_string(kFolderTries) +
                         " times in a row. Is the drive connected?"));
  }
  folderShown_ = in.FolderFailures >= kFolderTries;
  return out;
}

void WatchTray(std::stop_token stop, Store& st, Syncer& sy, platform::Tray& tray,
               std::chrono::milliseconds minGap) {
  using Clock = std::chrono::steady_clock;
  // A wait with no change to end it is renewed; nothing is read meanwhile.
  constexpr auto kLongWait = std::chrono::hours(1);
  TrayNotices notices;
  std::optional<platform::TrayShow> shown;
  uint64_t seen = sy.Changes();
  while (!stop.stop_requested()) {
    // The count is read before the state, so that a change made while the
    // state is read is seen by the next wait.
    const TrayInput in = TrayInputOf(st, sy);
    platform::TrayShow view = TrayViewOf(in);
    if (!shown || *shown != view) {
      tray.Show(view);
      shown = std::move(view);
    }
    for (const platform::TrayNotice& n : notices.Next(in)) tray.Notify(n);
    const Clock::time_point shownAt = Clock::now();
    uint64_t now = seen;
    while (now == seen && !stop.stop_requested()) now = sy.WaitChange(stop, seen, Clock::now() + kLongWait);
    seen = now;
    // A burst of changes is shown as one.
    if (minGap > std::chrono::milliseconds::zero()) waitStop(stop, shownAt + minGap);
    seen = sy.Changes();
  }
}

}  // namespace qv
