// ui: guard, actions and status page (see ui.h).

#include "ui.h"

#include <httplib.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <kainjow/mustache.hpp>

#include "api.h"
#include "app.h"
#include "ascii.h"
#include "text.h"
#include "url.h"
#include "config.h"
#include "page_request.h"
#include "platform.h"
#include "platform_tls.h"
#include "platform_fs.h"
#include "syncer.h"

namespace qv {

// The page template, compiled in from assets/page.html by the build.
extern const std::string_view kPageTemplate;

namespace {

using kainjow::mustache::data;
using kainjow::mustache::mustache;

// Forms post only to this page, and no base element can move where its
// relative links and form targets point.
constexpr std::string_view kCSP =
    "default-src 'self'; style-src 'unsafe-inline'; img-src data:; form-action 'self'; "
    "base-uri 'none'";

data Bool(bool b) { return data(b ? data::type::bool_true : data::type::bool_false); }

// The media type of a Content-Type value, lower case, without parameters.
std::string mediaType(std::string_view contentType) {
  auto semi = contentType.find(';');
  return ToLowerAscii(TrimSpace(contentType.substr(0, semi)));
}

// A form field: the body's first value for name (URL-encoded or the value
// parts of a multipart body), else the query string's first value.
std::string formValue(const httplib::Request& req, std::string_view name) {
  auto type = mediaType(req.get_header_value("Content-Type"));
  if (type == "multipart/form-data") {
    // Parts with a file name are uploads, not fields.
    auto range = req.files.equal_range(std::string(name));
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second.filename.empty()) return it->second.content;
    }
  } else if (type == "application/x-www-form-urlencoded") {
    for (auto& [k, v] : parseURLEncoded(req.body)) {
      if (k == name) return v;
    }
  }
  auto q = req.target.find('?');
  if (q != std::string::npos) {
    std::string_view query(req.target);
    query = query.substr(q + 1);
    query = query.substr(0, query.find('#'));
    for (auto& [k, v] : parseURLEncoded(query)) {
      if (k == name) return v;
    }
  }
  return {};
}

// A plain-text answer: the text and a line break, never sniffed as markup.
void plain(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

// Looks at every byte whatever the first difference, so the time taken does
// not tell a guesser how much of the key was right.
bool sameKey(std::string_view got, std::string_view want) {
  if (got.size() != want.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    diff |= static_cast<unsigned char>(got[i] ^ want[i]);
  }
  return diff == 0;
}

std::tm localTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// "07 Mar 09:05": English month names whatever the locale.
std::string formatLastRun(std::chrono::system_clock::time_point t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = localTime(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d %s %02d:%02d", tm.tm_mday, kMonths[tm.tm_mon % 12],
                tm.tm_hour, tm.tm_min);
  return buf;
}

std::string formatClock(std::chrono::system_clock::time_point t) {
  std::tm tm = localTime(t);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string stripTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// URL punctuation kept in the support site (a whole URL); the dial digits and
// the e-mail address are single parts of a URL, so only "@" and "+" stay there
// and a "?" or "#" cannot add mail headers or fragments.
constexpr std::string_view kURLPunct = "!#$&*+,/:;=?@[]%";
constexpr std::string_view kPartPunct = "@+";

}  // namespace

struct UI::Template {
  Mutex mu;
  mustache page GUARDED_BY(mu);
  explicit Template(const std::string& text) : page(text) {}
};

HelpView DefaultHelp() {
  // Fictional numbers and the reserved .example domain: nothing real is
  // reached until the service sends its own contact.
  return HelpView{
      .Phone = "+44 20 7946 0321",
      .Tel = "442079460321",
      .Email = "help@quorvex.example",
      .Site = "https://www.quorvex.example",
      .SiteName = "",
  };
}

std::string humanBytes(int64_t n) {
  constexpr int64_t kMB = int64_t{1} << 20;
  constexpr int64_t kGB = int64_t{1} << 30;
  char buf[64];
  if (n >= kGB) {
    std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(n) / static_cast<double>(kGB));
  } else if (n < kMB) {
    std::snprintf(buf, sizeof buf, "%" PRId64 " KB", (n + 1023) / 1024);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / static_cast<double>(kMB));
  }
  return buf;
}

std::string itoa(int64_t n) {
  if (n < 0) n = 0;  // callers pass counts; a negative one is shown as none
  return std::to_string(n);
}

std::vector<std::pair<std::string, std::string>> parseURLEncoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    // A ";" once separated pairs too; such a pair is ambiguous and dropped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::optional<std::string> k = QueryUnescape(pair.substr(0, eq));
    std::optional<std::string> v =
        eq == std::string_view::npos ? std::string() : QueryUnescape(pair.substr(eq + 1));
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

UI::UI(Store* st, Syncer* sy, std::string key, UIOptions options)
    : st(st), sy(sy), key(std::move(key)), options_(std::move(options)) {}

UI::~UI() = default;

std::unique_ptr<UI> NewUI(Store* st, Syncer* sy, UIOptions options) {
  unsigned char raw[16];
  if (!platform::RandomBytes(raw, sizeof raw)) {
    std::fputs("quorvex-sync: no random bytes for the page key\n", stderr);
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : raw) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 15]);
  }

  if (!options.pickFolder) options.pickFolder = [] { return platform::pickFolder(); };
  if (!options.hostName) options.hostName = [] { return platform::hostName(); };
  if (!options.wake) options.wake = [sy] { sy->Kick(); };
  if (!options.now) options.now = [] { return std::chrono::system_clock::now(); };

  // The two addresses built from BuiltInServer go in before parsing; they
  // follow the program, not the configured server.
  std::string text(kPageTemplate);
  std::string base = kainjow::mustache::html_escape(stripTrailingSlashes(std::string(BuiltInServer)));
  replaceAll(text, "%ADMIN_URL%", base + "/admin/");
  replaceAll(text, "%DOWNLOAD_URL%", base + "/download/QuorvexSync.exe");

  auto ui = std::make_unique<UI>(st, sy, std::move(key), std::move(options));
  ui->tmpl = std::make_unique<UI::Template>(text);
  bool valid;
  {
    MutexLock l(ui->tmpl->mu);
    valid = ui->tmpl->page.is_valid();
    if (!valid) {
      std::fprintf(stderr, "quorvex-sync: page template \"p\": %s\n",
                   ui->tmpl->page.error_message().c_str());
    }
  }
  if (!valid) std::abort();
  return ui;
}

void UI::setFlash(std::string msg) {
  MutexLock l(flash_mu_);
  flash_ = std::move(msg);
}

std::string UI::takeFlash() {
  MutexLock l(flash_mu_);
  return std::exchange(flash_, std::string());
}

bool UI::okHost(const httplib::Request& req) const {
  // A request with two Host headers names no single host.
  if (req.get_header_value_count("Host") != 1) return false;
  const std::string host = req.get_header_value("Host");
  if (host != "127.0.0.1:47321" && host != "localhost:47321") return false;
  const std::string origin = req.get_header_value("Origin");
  return origin.empty() || origin == "http://127.0.0.1:47321" ||
         origin == "http://localhost:47321";
}

void UI::ServeHTTP(httplib::Response& res, const httplib::Request& req) {
  if (!okHost(req)) {
    plain(res, 403, "forbidden");
    return;
  }
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Content-Security-Policy", std::string(kCSP));
  if (req.method != "POST") {
    if (req.path != "/") {
      plain(res, 404, "404 page not found");
    } else if (req.method == "GET" || req.method == "HEAD") {
      render(res);
    } else {
      // PUT, TRACE, OPTIONS and the rest: the page is only read and posted to.
      res.set_header("Allow", "GET, HEAD, POST");
      plain(res, 405, "method not allowed");
    }
    return;
  }
  if (!sameKey(formValue(req, "k"), key)) {
    plain(res, 403, "forbidden");
    return;
  }
  action(req);
  res.status = 303;
  res.set_header("Location", "/");
}

void UI::action(const httplib::Request& req) {
  const std::string& path = req.path;
  if (path == "/pair") {
    pair(req);
  } else if (path == "/pause") {
    SetPaused(std::nullopt);
  } else if (path == "/folder") {
    folder(req);
  } else if (path == "/confirm") {
    sy->ConfirmDeletes();
  } else if (path == "/disconnect") {
    {
      MutexLock l(st->mu);
      st->Cfg.Token.clear();
      st->Cfg.Business.clear();
      (void)st->SaveConfig();
    }
    setFlash("Disconnected. Also remove this computer in Quorvex (Settings \xE2\x86\x92 Quorvex Sync).");
  } else {
    // "/now" and every other path: a pass, nothing else.
    CheckNow();
  }
  // What the page shows may have changed in the Store (no lock is held here).
  sy->Changed();
}

void UI::CheckNow() {
  options_.wake();
  sy->Changed();
}

void UI::SetPaused(std::optional<bool> paused) {
  {
    MutexLock l(st->mu);
    st->Cfg.Paused = paused.value_or(!st->Cfg.Paused);
    (void)st->SaveConfig();
  }
  options_.wake();
  sy->Changed();
}

void UI::pair(const httplib::Request& req) {
  const std::string code = std::string(TrimSpace(formValue(req, "code")));
  std::string name(TrimSpace(formValue(req, "name")));
  if (name.empty()) name = options_.hostName();

  std::string server;
  {
    MutexLock l(st->mu);
    server = st->Cfg.Server;
  }
  // No lock is held across the call: it may take up to the pairing limit.
  auto api = NewAPI(server, "", options_.pairLimit);
  auto got = api->Pair(code, name);
  if (!got) {
    setFlash(got.error().text());
    return;
  }
  {
    MutexLock l(st->mu);
    st->Cfg.Token = got->Token;
    st->Cfg.Business = got->Business;
    st->Cfg.Device = name;
    st->Cfg.Exts = got->Extensions;
    st->Files.clear();
    (void)st->SaveConfig();
    (void)st->SaveFiles();
  }
  setFlash("Connected to " + got->Business + ".");
  options_.wake();
}

void UI::folder(const httplib::Request& req) {
  std::string chosen(TrimSpace(formValue(req, "folder")));
  const bool browse = !formValue(req, "browse").empty();
  if (browse) {
    std::string picked = options_.pickFolder();
    if (picked.empty()) return;  // cancelled: nothing changes, nothing to tell
    chosen = std::move(picked);
  }
  auto isFolder = [](const std::string& path) {
    auto info = fs::statPath(path);
    return !path.empty() && info && info->directory;
  };
  // Explorer's "Copy as path" puts the path in double quotes; a typed path
  // that is not found as it stands is taken without one such pair.
  if (!browse && chosen.size() >= 2 && chosen.front() == '"' && chosen.back() == '"' &&
      chosen.find('"', 1) == chosen.size() - 1 && !isFolder(chosen)) {
    std::string inner = chosen.substr(1, chosen.size() - 2);
    if (isFolder(inner)) chosen = std::move(inner);
  }
  if (!isFolder(chosen)) {
    setFlash("This folder was not found: " + chosen);
    return;
  }
  {
    MutexLock l(st->mu);
    // The folder is kept as typed; "D:\Clients\" or "d:\clients" after
    // "D:\Clients" is the same folder, and its files are not sent again.
    if (st->Cfg.Folder.empty() || !fs::samePath(chosen, st->Cfg.Folder)) {
      // Keep the paths, so that files gone from the new folder still count as
      // removals, but mark each for sending again.
      st->Files.assignAll(FileState{-1, 0});
      (void)st->SaveFiles();
    }
    st->Cfg.Folder = chosen;
    (void)st->SaveConfig();
  }
  setFlash("Folder saved. Sending starts now.");
  options_.wake();
}

void UI::render(httplib::Response& res) {
  Config cfg;
  size_t files = 0;
  bool unsaved = false;
  std::string unread;
  {
    MutexLock l(st->mu);
    cfg = st->Cfg;
    files = st->Files.size();
    unsaved = st->Unsaved();
    unread = st->ReadFailure();
  }

  // One hold of the Syncer's lock: the page never mixes two moments.
  const SyncStatus snap = sy->Snapshot();
  StatusView s;
  HelpView h = DefaultHelp();
  if (snap.LastRun != std::chrono::system_clock::time_point{}) s.LastRun = formatLastRun(snap.LastRun);
  s.Err = snap.LastError;
  s.Sent = snap.LastSent;
  s.Deleted = snap.LastDeleted;
  s.Pending = snap.Pending;
  s.Confirm = snap.NeedConfirm;
  s.Office = snap.Mode == "office";
  s.Live = snap.Live;
  s.LiveErr = snap.LiveError;
  s.Served = snap.Served;
  if (snap.Large.count == 1) {
    s.Large = "1 file is larger than 50 MB and is not sent: " + snap.Large.first;
  } else if (snap.Large.count > 1) {
    s.Large = itoa(snap.Large.count) + " files are larger than 50 MB and are not sent, among them " +
              snap.Large.first;
  }
  const qv::Status& info = snap.Info;
  if (info.LimitGB > 0) {
    s.Used = humanBytes(info.UsedBytes);
    s.Limit = itoa(info.LimitGB) + " GB";
    s.Update = !info.Latest.empty() && info.Latest != AppVersion;
  }
  if (!info.SupportPhone.empty() && !info.SupportEmail.empty()) {
    h.Phone = info.SupportPhone;
    h.Tel = info.SupportPhoneLink;
    h.Email = info.SupportEmail;
    if (info.SupportSite.size() >= 8 && info.SupportSite.starts_with("https://")) {
      h.Site = stripTrailingSlashes(info.SupportSite);
    }
  }
  h.SiteName = h.Site.starts_with("https://") ? h.Site.substr(8) : h.Site;

  const std::string host = options_.hostName();
  const std::string flash = takeFlash();

  // The token never enters the page data: the page only needs to know
  // whether there is one.
  data c{data::type::object};
  c.set("Paired", Bool(!cfg.Token.empty()));
  c.set("Business", cfg.Business);
  c.set("Device", cfg.Device);
  c.set("Folder", cfg.Folder);
  c.set("HasFolder", Bool(!cfg.Folder.empty()));
  c.set("Paused", Bool(cfg.Paused));

  data sv{data::type::object};
  sv.set("LastRun", s.LastRun);
  sv.set("HasLastRun", Bool(!s.LastRun.empty()));
  sv.set("Err", s.Err);
  sv.set("HasErr", Bool(!s.Err.empty()));
  sv.set("Sent", itoa(s.Sent));
  sv.set("Deleted", itoa(s.Deleted));
  sv.set("Pending", itoa(s.Pending));
  sv.set("Confirm", itoa(s.Confirm));
  sv.set("HasConfirm", Bool(s.Confirm != 0));
  sv.set("Used", s.Used);
  sv.set("HasUsed", Bool(!s.Used.empty()));
  sv.set("Limit", s.Limit);
  sv.set("Update", Bool(s.Update));
  sv.set("Office", Bool(s.Office));
  sv.set("Live", Bool(s.Live));
  sv.set("LiveErr", s.LiveErr);
  sv.set("HasLiveErr", Bool(!s.LiveErr.empty()));
  sv.set("Served", itoa(s.Served));
  sv.set("Large", s.Large);
  sv.set("HasLarge", Bool(!s.Large.empty()));
  // "State": the first that applies.
  const bool stopped = !s.Err.empty();
  const bool paused = !stopped && cfg.Paused;
  const bool sending = !stopped && !paused && s.Pending != 0;
  sv.set("Stopped", Bool(stopped));
  sv.set("ShowPaused", Bool(paused));
  sv.set("Sending", Bool(sending));
  sv.set("UpToDate", Bool(!stopped && !paused && !sending));

  data hv{data::type::object};
  hv.set("Phone", h.Phone);
  hv.set("Tel", h.Tel);
  hv.set("TelURL", PercentEncode(h.Tel, kPartPunct));
  hv.set("Email", h.Email);
  hv.set("EmailURL", PercentEncode(h.Email, kPartPunct));
  hv.set("Site", h.Site);
  hv.set("SiteURL", PercentEncode(h.Site, kURLPunct));
  hv.set("SiteName", h.SiteName);

  data page{data::type::object};
  page.set("C", c);
  page.set("Files", itoa(static_cast<int64_t>(files)));
  page.set("S", sv);
  page.set("K", key);
  // An empty message is false, so that the template shows no box for it.
  page.set("Flash", flash.empty() ? Bool(false) : data(flash));
  // The settings or the file table exist only in memory until a save works.
  page.set("Unsaved", Bool(unsaved));
  // The settings or the file table on disk could not be read at the start: a
  // computer shown as not connected may only have had its settings held.
  page.set("Unread", unread.empty() ? Bool(false) : data(unread));
  page.set("Host", host);
  page.set("V", std::string(AppVersion));
  page.set("H", hv);
  page.set("Now", formatClock(options_.now()));
  // Where to quit: through the icon next to the clock while it is there.
  page.set("Tray", Bool(options_.trayShown && options_.trayShown()));

  std::string body;
  {
    MutexLock l(tmpl->mu);
    body = tmpl->page.render(page);
  }
  res.status = 200;
  // The page carries the key: no cache keeps a copy.
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::move(body), "text/html; charset=utf-8");
}

void InstallUI(httplib::Server& server, UI& ui) {
  using httplib::Request;
  using httplib::Response;
  using Routed = httplib::Server::HandlerResponse;
  // Before any byte of a body is read: a framing that cannot be read safely
  // or a declared length over the limit is refused at once. Only a post's
  // body is read, through the route below; every other request is answered
  // here, and when a body follows it the connection ends with the answer,
  // since those bytes would otherwise be taken for the next request.
  server.set_pre_routing_handler([&ui](const Request& req, Response& res) {
    const BodyFrame frame = CheckBodyFrame(req, kMaxPageBody);
    if (frame.refuse != 0) {
      RefuseRequest(res, frame.refuse);
      return Routed::Handled;
    }
    if (req.method == "POST" && frame.body) return Routed::Unhandled;
    if (frame.body) CloseAfterAnswer();
    ui.ServeHTTP(res, req);
    return Routed::Handled;
  });
  // Any web page can make the browser post here, and the body comes before
  // the guard can refuse it: it is held to the size of a form as it arrives,
  // however it is framed.
  const std::string every = "[\\s\\S]*";  // "." would miss a decoded line break
  server.Post(every, [&ui](const Request& req, Response& res, const httplib::ContentReader& reader) {
    Request full = req;
    if (int refuse = ReadFormBody(reader, full, kMaxPageBody); refuse != 0) {
      RefuseRequest(res, refuse);
      return;
    }
    ui.ServeHTTP(res, full);
  });
  // What failed stays inside the program: the answer names no exception.
  server.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
    res = Response();
    RefuseRequest(res, 500);
  });
}

}  // namespace qv
