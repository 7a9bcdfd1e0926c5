// The bridge's connections as the kernel holds them: with no idle limit of
// its own, nothing but the kernel ends a kept-alive connection whose client
// vanished, so a client that vanished with bytes on their way to it must be
// given up as soon as a silent one is, not after the kernel's
// retransmissions (about 15 minutes).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "bridge/app/netns_for_test.h"
#include "platform/http/raw_client_for_test.h"
#include "platform/testing/eventually.h"
#include "platform/testing/own_socket.h"
#include "platform/testing/temp_dir.h"

namespace tq::bridge {
namespace {

using http::testclient::RawConn;

uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Keep-alive gives a silent client up after 15 s of silence and 9 probes
// 15 s apart; sent bytes left unacknowledged get the same span.
TEST(BridgeVanishedClient, AKeptAliveConnectionGivesUpUnacknowledgedBytesAtTheKeepAliveSpan) {
  tq::testing::TempDir dir;
  netns::InProcessBridge bridge(netns::parseOptions({"-addr", "127.0.0.1:0", "-state", dir.path() + "/budget.json"}));
  RawConn client(bridge.port());
  ASSERT_TRUE(client.send("GET /bridge/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const auto answer = client.readResponse();
  ASSERT_TRUE(answer.complete);
  ASSERT_EQ(answer.status, 200);

  const int served = tq::testing::ownSocket(bridge.port(), localPort(client.fd()));
  ASSERT_GE(served, 0);
  // Once the connection waits for its next request.
  unsigned unackedMs = 0;
  EXPECT_TRUE(tq::testing::eventually([&] {
    socklen_t len = sizeof unackedMs;
    return ::getsockopt(served, IPPROTO_TCP, TCP_USER_TIMEOUT, &unackedMs, &len) == 0 && unackedMs == 150'000u;
  })) << unackedMs;
}

}  // namespace
}  // namespace tq::bridge
