// What a kept-alive connection holds while it waits for its next request.
// Thousands of them may wait at once, so each may keep little more than its
// socket: no read buffer, no answer queue's storage, no room for a request
// it is not reading.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/http/server_for_test.h"
#include "platform/testing/eventually.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count of live heap bytes (its header is not installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();

namespace tq::http {
namespace {

using namespace std::chrono_literals;
using testclient::RawConn;

TEST(ServerIdle, AKeptAliveConnectionHoldsLittleHeapBetweenAnswers) {
  ServerOptions opts;
  // As the programs serve: every answer under a write deadline.
  opts.writeTimeout = 130s;
  // Answered on the I/O thread: no handler thread comes or goes while the
  // heap is counted.
  opts.onIoThread = [](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "text/plain");
    (void)w.write("ok\n");
    return true;
  };
  testclient::TestServer server([](ResponseWriter& w, Request&) { (void)w.write("worker\n"); }, opts);
  auto openIdle = [&](std::vector<RawConn>& conns, int n) {
    for (int i = 0; i < n; ++i) {
      conns.emplace_back(server.port());
      ASSERT_TRUE(conns.back().ok());
      ASSERT_TRUE(conns.back().send(testclient::get("/")));
      ASSERT_EQ(conns.back().readResponse().status, 200);
    }
  };
  // A first round, kept open, so the server's maps and the I/O threads'
  // caches have their room before counting.
  std::vector<RawConn> warm;
  openIdle(warm, 64);
  const size_t before = __sanitizer_get_current_allocated_bytes();
  constexpr int kConns = 200;
  std::vector<RawConn> conns;
  openIdle(conns, kConns);
  // Once each connection has settled to wait for its next request; what it
  // holds then is its connection object, the socket's reactor state and the
  // waits of its idle and write limits.
  constexpr size_t kMostEach = 3584;
  size_t held = 0;
  EXPECT_TRUE(testing::eventually([&] {
    held = __sanitizer_get_current_allocated_bytes() - before;
    return held <= kMostEach * kConns;
  })) << held / kConns << " bytes a connection";
}

}  // namespace
}  // namespace tq::http
#endif
