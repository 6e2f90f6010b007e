// ui: the control page's one request handler — the host and origin guard, the
// page key, the form actions and the rendered status page — and its
// installation on the loopback HTTP server that carries it (page_server.h).
//
// Every request, whatever its path or method, reaches UI::ServeHTTP. A request
// passes the guard only with the Host "127.0.0.1:47321" or "localhost:47321"
// and no Origin or the page's own; a post also needs the page key "k", which
// is new in every process. Posts change the Store, wake the sync loop and
// leave their outcome in the one-shot flash message; the next page render
// shows and clears it.
//
// Thread rule: one UI serves every request thread at once; it takes the
// Store's and the Syncer's locks one after the other (never both) and only to
// copy or change fields, never across the pairing call or the folder dialog.
// The flash message and the parsed template each have a lock of their own,
// taken alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mutex.h"

namespace httplib {
struct Request;
struct Response;
class Server;
}  // namespace httplib

namespace qv {

class Store;
class Syncer;

// The "S" value of the page: a snapshot of the Syncer and the last status.
struct StatusView {
  std::string LastRun;   // "07 Mar 09:05" local time; empty before the first pass
  std::string Err;       // the error that stopped the last pass
  int64_t Sent = 0;
  int64_t Deleted = 0;
  int64_t Pending = 0;
  int64_t Confirm = 0;   // removals waiting for the user's confirmation
  std::string Used;      // humanBytes(UsedBytes); empty without a positive limit
  std::string Limit;     // "<n> GB"; empty with Used
  bool Update = false;   // a different program version is offered
  bool Office = false;
  bool Live = false;
  std::string LiveErr;
  int64_t Served = 0;
  std::string Large;     // which files are too large to send; empty when none
};

// The "H" value of the page: where people find help.
struct HelpView {
  std::string Phone;     // for display
  std::string Tel;       // dial digits, without the leading "+"
  std::string Email;
  std::string Site;      // https base URL, no trailing "/"
  std::string SiteName;  // Site without "https://"
};

// The built-in support contact, used while the service names none. SiteName
// is empty here: render always computes it.
HelpView DefaultHelp();

// Storage figures: below 1 MiB whole KB rounded up ("0 KB", "1 KB",
// "1024 KB"), below 1 GiB "%.1f MB", else "%.1f GB".
std::string humanBytes(int64_t n);
// The decimal digits of a non-negative n ("0" for 0).
std::string itoa(int64_t n);

// What the UI calls outside the Store and the Syncer; tests replace parts.
struct UIOptions {
  // The native folder chooser; empty text when cancelled.
  std::function<std::string()> pickFolder;
  // The computer's host name; empty if it cannot be read.
  std::function<std::string()> hostName;
  // Wakes the sync loop; by default the Syncer's Kick.
  std::function<void()> wake;
  // The clock of the page's "updated" time.
  std::function<std::chrono::system_clock::time_point()> now;
  // The overall limit of the pairing call.
  std::chrono::milliseconds pairLimit{300000};
  // True while the program's icon is next to the clock; the page then tells
  // to quit through it. By default there is none.
  std::function<bool()> trayShown;
};

class UI {
 public:
  // Use NewUI.
  UI(Store* st, Syncer* sy, std::string key, UIOptions options);
  ~UI();
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  // The handler of every request: guard, then the page (GET and HEAD of
  // "/"), 405 for the page's other methods but POST, a 404, or a post.
  void ServeHTTP(httplib::Response& res, const httplib::Request& req);
  // True when Host is exactly "127.0.0.1:47321" or "localhost:47321" and the
  // first Origin is absent, empty, or exactly this page's origin.
  bool okHost(const httplib::Request& req) const;
  // Carries out one post (the caller has checked the key); the outcome goes
  // to flash, the Store and the wake-up channel.
  void action(const httplib::Request& req);
  // Writes the status page into res.
  void render(httplib::Response& res);

  // The actions that the page's forms and the icon's menu share. CheckNow
  // wakes the sync loop ("/now"). SetPaused stores paused, or the opposite of
  // the stored value when empty (the page's one button), saves config.json
  // and wakes the sync loop ("/pause"). Both then signal the change.
  void CheckNow();
  void SetPaused(std::optional<bool> paused);

  // The one-shot message: set replaces any message not yet shown; take reads
  // and clears it in one step.
  void setFlash(std::string msg) EXCLUDES(flash_mu_);
  std::string takeFlash() EXCLUDES(flash_mu_);

  // The page key (32 lower-case hex digits); tests post with it.
  const std::string& pageKey() const { return key; }

 private:
  struct Template;
  friend std::unique_ptr<UI> NewUI(Store* st, Syncer* sy, UIOptions options);

  void pair(const httplib::Request& req);
  void folder(const httplib::Request& req);

  Store* const st;
  Syncer* const sy;
  const std::string key;
  std::unique_ptr<Template> tmpl;
  const UIOptions options_;

  Mutex flash_mu_;
  std::string flash_ GUARDED_BY(flash_mu_);
};

// Builds the handler: a fresh page key from the cryptographic random source
// and the parsed built-in page template. Options left empty get the
// program's own (platform dialog and host name, Syncer::Kick, the system
// clock). Stops the process if the built-in template does not parse or no
// random bytes can be had, since neither can happen in a sound build.
std::unique_ptr<UI> NewUI(Store* st, Syncer* sy, UIOptions options = {});

// Routes every request of server (any path, any method) to ui. The body of a
// post is read before the handler runs, so that form fields reach it, and at
// most 10 MiB of it however it is framed (413 past that); a malformed or
// oversized declared framing is answered 400 or 413 before anything is read.
// Such answers, and answers to requests whose body is left unread, end their
// connection on the page server (NewPageServer). An exception inside a
// request is answered 500 without its text.
void InstallUI(httplib::Server& server, UI& ui);

// Form decoding as the page's posts need it, exposed for tests:
// application/x-www-form-urlencoded text into (name, value) pairs in order;
// "+" is a blank; pairs with a broken %-escape are dropped.
std::vector<std::pair<std::string, std::string>> parseURLEncoded(std::string_view text);

}  // namespace qv
