// Tests of the WebSocket client against a Boost.Beast server and against a
// raw-socket peer that checks the bytes on the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "peers/ws_peer.h"
#include "ws.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testpeer::WsPeer;

TEST(WsInterop, PlainTextPingClose) {
  WsPeer peer;
  auto ws = dialWS(peer.baseURL() + "/", "/api/sync/live", "tok");
  ASSERT_TRUE(ws) << ws.error().text();
  auto up = peer.NextUpgrade(5s);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->target, "/api/sync/live");
  EXPECT_EQ(up->Header("Authorization"), "Bearer tok");

  ASSERT_TRUE((*ws)->SendText("hello"));
  EXPECT_EQ(peer.NextText(5s), "hello");
  ASSERT_TRUE(peer.SendText("from peer"));
  auto got = (*ws)->ReadText(5s);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "from peer");
  (*ws)->Close();
  EXPECT_EQ(peer.NextClose(5s), 1000);
}

}  // namespace
}  // namespace qv
