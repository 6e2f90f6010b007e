// main: the program's entry — the command line, the single-instance rule and
// the start sequence of every long-running task.
//
// Start sequence, in this order:
//   1. parse the command line (the one option --background);
//   2. resolve the data directory and create it owner-only (failure ignored);
//   3. claim 127.0.0.1:47321; when another instance holds it, open its page
//      in the browser and exit 0 before touching the log or the store;
//   4. direct the log to sync.log (emptied, owner-only; stderr on failure);
//   5. load the store;
//   6. register the start at log-on;
//   7-8. make the syncer, start the waiter for a request to stop, start the
//      sync loop;
//   9. start the live loop;
//   10. unless --background, open the page after 300 ms;
//   11. build the page handler, and put the icon next to the clock where
//      the desktop has a notification area (Windows), kept in step with the
//      syncer and the store by a watcher of their changes;
//   12. serve on the claimed listener until it fails, which is logged and
//      ends the process with exit status 1.
//
// Thread rule: main's own thread serves HTTP; every other task runs on a
// thread started here. Nothing is torn down: every save is atomic, and the
// process ends from outside. When the system or the user asks it to end
// (SIGTERM, SIGINT, SIGHUP; the end of the Windows session), state.json is
// saved under the store's lock first and the process exits with status 0, so
// that uploads since the last periodic save are not forgotten. "Quit" in the
// icon's menu ends the process the same way.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "app.h"
#include "config.h"
#include "errors.h"
#include "fs.h"
#include "log.h"
#include "mutex.h"
#include "page_server.h"
#include "platform.h"
#include "platform_socket.h"
#include "platform_tray.h"
#include "syncer.h"
#include "tray_state.h"
#include "ui.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kBackgroundHelp = "start without opening the window (used at Windows start)";

struct Flags {
  bool background = false;
};

void printUsage(const std::string& program) {
  std::fprintf(stderr, "Usage of %s:\n  -background\n    \t%s\n", program.c_str(), kBackgroundHelp);
}

// The spellings of true and false that an option's value may take.
std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

std::string quotedValue(std::string_view s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

// Parses options until the first argument that is not one ("-" alone, a word
// without a dash, or after "--"); the rest is ignored. Returns the exit status
// when the process must end now: 0 after a request for help, 2 after a
// malformed or unknown option (the message and the usage on stderr).
std::optional<int> parseFlags(const std::string& program, const std::vector<std::string>& args,
                              Flags& flags) {
  auto fail = [&](const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    printUsage(program);
    return 2;
  };
  for (const std::string& arg : args) {
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name != "background") {
      if (name == "h" || name == "help") {
        printUsage(program);
        return 0;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!value) {
      flags.background = true;
      continue;
    }
    std::optional<bool> b = parseBool(*value);
    if (!b) return fail("invalid boolean value " + quotedValue(*value) + " for -" + name + ": parse error");
    flags.background = *b;
  }
  return std::nullopt;
}

// Saves the file table, with an upload still unanswered marked for another
// look, and a configuration whose last save failed (the next pass would have
// repeated it), then ends the process with status 0. The store's lock stays
// held, so no pass records anything after the save.
[[noreturn]] void saveAndExit(qv::Syncer& syncer) {
  qv::MutexLock l(syncer.st->mu);
  syncer.markUnansweredSend();
  (void)syncer.st->SaveFiles();
  (void)syncer.st->RetryFailedSaves();
  std::fflush(nullptr);
  std::_Exit(0);
}

// The sync loop's period, 60 s. For tests only: QUORVEX_TEST_LOOP_SECONDS, a
// whole number of seconds above 0, replaces it, so that a test can tell the
// folder watch's wake-ups from the ticks (an hour) or wait for a tick (a few
// seconds). Any other value leaves 60 s.
std::chrono::milliseconds loopPeriod() {
  const std::string v = qv::platform::getEnv("QUORVEX_TEST_LOOP_SECONDS");
  long long seconds = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  if (ec != std::errc() || end != v.data() + v.size() || seconds <= 0 || seconds > 86400) return 60s;
  return std::chrono::seconds(seconds);
}

}  // namespace

int main(int argc, char** argv) {
  // Requests to stop wait until the store can be saved (every thread started
  // from here on inherits this).
  qv::platform::holdStopRequests();

  // 1. The command line.
  Flags flags;
  std::vector<std::string> args = qv::platform::commandLine(argc, argv);
  std::string program = args.empty() ? "quorvex-sync" : args.front();
  if (!args.empty()) args.erase(args.begin());
  if (std::optional<int> status = parseFlags(program, args, flags)) return *status;

  // 2. The data directory; when it cannot be made, the program runs from
  // memory and every save fails quietly.
  const std::string dir = qv::appDir();
  (void)qv::fs::makeDirs(dir, 0700);

  // 3. One instance per user: the port is the lock.
  std::unique_ptr<httplib::Server> server = qv::NewPageServer();
  if (qv::ClaimPagePort(*server, std::string(qv::UIHost), qv::UIPort) < 0) {
    qv::platform::openBrowser(std::string(qv::UIURL));
    return 0;
  }

  // 4. The log; on failure it stays on stderr.
  (void)qv::log::Open(qv::fs::joinClean(dir, "sync.log"));

  // 5. The store.
  std::unique_ptr<qv::Store> store = qv::LoadStore(dir);

  // 6. Start at log-on, naming the program file started last.
  qv::platform::setAutostart();

  // 7-8. The syncer and its loop: a pass at once, then every 60 s or on a
  // wake-up from the page or the folder watch.
  std::unique_ptr<qv::Syncer> syncer = qv::NewSyncer(store.get());
  std::jthread stopWaiter([&] {
    qv::platform::waitStopRequest([&] { saveAndExit(*syncer); });
  });
  std::jthread syncLoop([&](std::stop_token stop) { syncer->Loop(stop, loopPeriod()); });

  // 9. The live loop, right after the sync loop: it stays idle until a pass
  // has seen office mode.
  std::jthread liveLoop([&](std::stop_token stop) { syncer->LiveLoop(stop); });

  // 10. The page in the browser, after a moment so that serving has begun.
  std::jthread opener;
  if (!flags.background) {
    opener = std::jthread([](std::stop_token stop) {
      qv::Mutex m;
      qv::CondVar cv;
      qv::MutexLock l(m);
      cv.WaitFor(m, stop, 300ms, [] { return false; });
      if (!stop.stop_requested()) qv::platform::openBrowser(std::string(qv::UIURL));
    });
  }

  // 11. The page handler, for every path and method; it tells to quit
  // through the icon while the icon is there (set before serving begins).
  std::unique_ptr<qv::platform::Tray> tray;
  qv::UIOptions uiOptions;
  uiOptions.trayShown = [&tray] { return tray != nullptr && tray->Shown(); };
  std::unique_ptr<qv::UI> ui = qv::NewUI(store.get(), syncer.get(), std::move(uiOptions));
  qv::InstallUI(*server, *ui);

  // The icon next to the clock: its menu acts through the page's own calls.
  tray = qv::platform::StartTray({
      .open = [] { qv::platform::openBrowser(std::string(qv::UIURL)); },
      .checkNow = [&ui] { ui->CheckNow(); },
      .setPaused = [&ui](bool paused) { ui->SetPaused(paused); },
      .quit = [&syncer] { saveAndExit(*syncer); },
  });
  std::jthread trayWatch;
  if (tray != nullptr) {
    trayWatch = std::jthread([&](std::stop_token stop) { qv::WatchTray(stop, *store, *syncer, *tray); });
  }

  // 12. Serve on the claimed listener: a thread per connection, 10 s to read
  // a request's header.
  server->listen_after_bind();
  int err = qv::platform::LastSocketErrorCode();
  qv::log::Line(err != 0 ? qv::platform::SocketError("accept tcp " + std::string(qv::UIAddress), err).text()
                         : "accept tcp " + std::string(qv::UIAddress) + ": listener closed");
  std::fflush(nullptr);
  std::_Exit(1);
}
