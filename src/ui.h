// ui: the control page's one request handler — the host and origin guard, the
// page key, the form actions and the rendered status page.
//
// Thread rule: one UI serves every request thread at once; it takes the
// Store's and the Syncer's locks one after the other (never both) and only to
// copy or change fields; the flash message has a lock of its own.
#pragma once

#include <memory>

namespace httplib {
struct Request;
struct Response;
class Server;
}  // namespace httplib

namespace qv {

class Store;
class Syncer;
class UI;

// Builds the handler: a fresh page key and the parsed page template. Stops the
// process if the built-in template does not parse.
std::unique_ptr<UI> NewUI(Store* st, Syncer* sy);

// Routes every request of server (any path, any method) to ui.
void InstallUI(httplib::Server& server, UI& ui);

}  // namespace qv
