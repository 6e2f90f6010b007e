// page_server: the control page's loopback HTTP server on the platform's
// sockets — a thread per connection, a deadline for reading each request's
// header, and the single-instance listener. What it serves is installed on it
// by InstallUI (ui.h).
//
// Thread rule: a server is set up by one thread, then serves each connection
// on a thread of its own (NewPageServer says how serving ends).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace httplib {
class Server;
}  // namespace httplib

namespace qv {

// The page's HTTP server: one thread per connection, so that requests that
// block (pairing, the folder dialog) hold only their own connection, and a
// limit of headerLimit to read a request's line and header lines, counted from
// the start of the request, and the same limit again to read its body,
// counted from the header's end; a client slower than that is cut off. At
// most maxConnections connections are served at once (a browser opens about
// six); one more is closed at once, unanswered. Bind it with bind_to_port and
// serve with listen_after_bind as any httplib::Server. When
// serving ends, connections waiting for their client are closed and their
// threads joined for up to 5 s; a thread still inside a handler then (a
// pairing call, an open folder dialog) is left running with references to
// the server and the UI, so neither may be destroyed before the process ends
// unless every handler has returned.
std::unique_ptr<httplib::Server> NewPageServer(
    std::chrono::milliseconds headerLimit = std::chrono::seconds(10), size_t maxConnections = 32);

// Binds server to host and port (0: any free port) as the single-instance
// listener: it can be bound again right after an earlier instance ended but
// never by two processes at once, and its backlog is the system's most, so
// that a burst of browser connections is queued rather than refused. Returns
// the bound port, or -1 when the port is taken or cannot be bound.
int ClaimPagePort(httplib::Server& server, const std::string& host, int port);

}  // namespace qv
