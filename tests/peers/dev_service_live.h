// dev_service_live: the hook through which the stand-in service serves the
// live line. The stand-in reads the upgrade request at /api/sync/live, applies
// any scripted answer for that path, checks the bearer token, records the
// request and then hands the connection to the hook, which runs the WebSocket
// (boost::beast::websocket::stream over the given stream) until it ends.
//
// Thread rule: Serve runs on the accepted connection's own thread, one call
// per live connection, several at once; Control runs on the thread of the
// connection that carried the control call. The hook guards its own state.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace qv::dev {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

class LiveHook {
 public:
  virtual ~LiveHook() = default;

  // Takes over a connection whose request asks for a WebSocket upgrade at
  // /api/sync/live with a valid device token. buffer holds any bytes read
  // behind the request. Returns when the line is over; the stand-in then
  // closes the connection. DevService::Stop shuts the socket down, so a
  // blocking read inside fails and Serve must return.
  virtual void Serve(PlainStream& stream, boost::beast::flat_buffer& buffer, UpgradeRequest req,
                     const std::string& token) = 0;
  virtual void Serve(TlsStream& stream, boost::beast::flat_buffer& buffer, UpgradeRequest req,
                     const std::string& token) = 0;

  // A control call under /_control/live/ (target as sent, e.g.
  // "/_control/live/request"). Returns the answer's status and JSON body.
  virtual std::pair<int, std::string> Control(std::string_view method, std::string_view target,
                                              std::string_view body) = 0;
};

}  // namespace qv::dev
