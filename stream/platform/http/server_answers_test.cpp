// How the server holds finished answers for clients that read slowly or not
// at all: owned bytes wait on the I/O side and their handler's thread
// returns at once; what they hold is bounded for the whole server, and past
// the bound an answer waits on its thread as lent bytes do.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/raw_client_for_test.h"
#include "platform/http/request.h"
#include "platform/http/server.h"
#include "platform/http/server_for_test.h"
#include "platform/testing/eventually.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count of live heap bytes (its header is not installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tq::http {
namespace {

using namespace std::chrono_literals;
using testclient::get;
using testclient::RawConn;
using testclient::RawResponse;
using testclient::TestServer;
using tq::testing::eventually;

constexpr size_t kAnswer = 8 << 20;

std::string answerBytes(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i + i / 4093 + static_cast<size_t>(seed)) % 251);
  return s;
}

// A client that reads nothing: a small receive buffer, so the kernel holds
// little of the answer for it (one smaller than the loopback's segment
// would make the kernel wait long to tell the server the window opened
// again, once the client reads).
RawConn nonReader(uint16_t port) {
  RawConn c(port);
  int small = 64 << 10;
  EXPECT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  return c;
}

// /owned/N answers 8 MiB of its own (seeded by N) as owned bytes, with a
// length or chunked; /shared answers one rendering every request shares.
struct AnswerServer {
  explicit AnswerServer(ServerOptions opts = {}) : shared(shareBytes(answerBytes(kAnswer, 0))) {
    server = std::make_unique<TestServer>(
        [this](ResponseWriter& w, Request& r) {
          // Loopback grows a socket's send buffer to megabytes, which would
          // take much of an answer off the server's hands.
          int small = 64 << 10;
          EXPECT_EQ(::setsockopt(testclient::serverSocketFrom(r.remoteAddr), SOL_SOCKET, SO_SNDBUF, &small, sizeof small),
                    0);
          SharedBytes body = shared;
          if (r.url.path.starts_with("/owned/")) {
            body = shareBytes(answerBytes(kAnswer, std::stoi(r.url.path.substr(7))));
          }
          if (r.url.rawQuery != "chunked") w.header().set("Content-Length", std::to_string(body->size()));
          (void)writeShared(w, std::move(body));
          ++returned;
        },
        std::move(opts));
  }
  uint16_t port() const { return server->port(); }
  Server& srv() { return server->server(); }
  SharedBytes shared;
  std::atomic<int> returned{0};
  std::unique_ptr<TestServer> server;
};

TEST(ServerAnswers, AFinishedAnswerWaitsForItsClientWithoutAThread) {
  struct Case {
    const char* name;
    std::string path;  // %d: the client's number
    bool shared;
  };
  const std::vector<Case> cases = {
      {"owned, with a length", "/owned/", false},
      {"owned, chunked", "/owned/?chunked", false},
      {"shared among readers", "/shared", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerServer s;
    constexpr int kClients = 6;
    std::vector<RawConn> conns;
    for (int i = 0; i < kClients; ++i) {
      conns.push_back(nonReader(s.port()));
      std::string path = c.path;
      if (!c.shared) path.insert(path.find('/', 1) + 1, std::to_string(i + 1));
      ASSERT_TRUE(conns.back().send(get(path)));
    }
    // No client has read a byte, and every handler has returned.
    ASSERT_TRUE(eventually([&] { return s.returned == kClients; }, 60s)) << s.returned << " returned";
    EXPECT_GT(s.srv().heldAnswerBytes(), 0u);
    EXPECT_LE(s.srv().heldAnswerBytes(), kHeldAnswerBudget);
    for (int i = 0; i < kClients; ++i) {
      const RawResponse r = conns[i].readResponse();
      EXPECT_TRUE(r.complete);
      EXPECT_EQ(r.chunked, c.path.ends_with("chunked"));
      EXPECT_TRUE(r.body == (c.shared ? *s.shared : answerBytes(kAnswer, i + 1))) << "client " << i;
    }
    EXPECT_TRUE(eventually([&] { return s.srv().heldAnswerBytes() == 0; }, 30s));
  }
}

// Past the server's bound, a new answer is written from its handler's
// thread as the client takes it; the answers held within the bound still
// reach their clients whole.
TEST(ServerAnswers, PastTheServersBoundAnAnswerWaitsOnItsThread) {
  ServerOptions opts;
  opts.heldAnswerBudget = kAnswer + (1 << 20);  // one answer, not two
  AnswerServer s(opts);
  std::vector<RawConn> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(nonReader(s.port()));
    ASSERT_TRUE(conns.back().send(get("/owned/" + std::to_string(i + 1))));
  }
  // One handler returned; the other two filled their write-behind buffer
  // and wait for their clients.
  ASSERT_TRUE(eventually([&] { return s.returned == 1 && s.srv().writeBehindPeak() == kWriteBehindBytes; }, 60s))
      << s.returned << " returned";
  EXPECT_LE(s.srv().heldAnswerBytes(), opts.heldAnswerBudget);
  EXPECT_EQ(s.returned, 1);
  for (int i = 0; i < 3; ++i) {
    const RawResponse r = conns[i].readResponse();
    EXPECT_TRUE(r.complete);
    EXPECT_TRUE(r.body == answerBytes(kAnswer, i + 1)) << "client " << i;
  }
  EXPECT_TRUE(eventually([&] { return s.returned == 3; }, 30s));
}

// A rendering that many clients share is held once, so it counts once
// against the server's bound, however many of them have it unsent, until
// the last of them has taken it: readers of one stored answer leave room
// for the answers made for other clients, which are still held without
// their threads.
TEST(ServerAnswers, ReadersOfOneSharedAnswerCountItOnce) {
  ServerOptions opts;
  opts.heldAnswerBudget = 3 * kAnswer;
  AnswerServer s(opts);
  constexpr int kShared = 4;
  std::vector<RawConn> conns;
  for (int i = 0; i < kShared; ++i) {
    conns.push_back(nonReader(s.port()));
    ASSERT_TRUE(conns.back().send(get("/shared")));
  }
  ASSERT_TRUE(eventually([&] { return s.returned == kShared; }, 30s)) << s.returned << " returned";
  EXPECT_GT(s.srv().heldAnswerBytes(), 0u);
  EXPECT_LE(s.srv().heldAnswerBytes(), kAnswer);
  // One reader is done; the rest still hold the rendering.
  const RawResponse first = conns[0].readResponse();
  EXPECT_TRUE(first.complete && first.body == *s.shared);
  EXPECT_GT(s.srv().heldAnswerBytes(), 0u);

  for (int i = 1; i <= 2; ++i) {
    conns.push_back(nonReader(s.port()));
    ASSERT_TRUE(conns.back().send(get("/owned/" + std::to_string(i))));
  }
  ASSERT_TRUE(eventually([&] { return s.returned == kShared + 2; }, 30s)) << s.returned << " returned";
  EXPECT_GT(s.srv().heldAnswerBytes(), kAnswer);
  EXPECT_LE(s.srv().heldAnswerBytes(), opts.heldAnswerBudget);
  for (size_t i = 1; i < conns.size(); ++i) {
    const RawResponse r = conns[i].readResponse();
    EXPECT_TRUE(r.complete);
    const bool shared = i < kShared;
    EXPECT_TRUE(r.body == (shared ? *s.shared : answerBytes(kAnswer, static_cast<int>(i) - kShared + 1))) << "client " << i;
  }
  EXPECT_TRUE(eventually([&] { return s.srv().heldAnswerBytes() == 0; }, 30s));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Many readers of one shared answer sent from its handler's thread, chunked
// (as a stored rendering is: its length is not declared), hold the answer
// once and little besides their sockets: no write-behind storage of their
// own for the framing around it.
TEST(ServerAnswers, ReadersOfASharedChunkedAnswerHoldItOnceAndNoMore) {
  ServerOptions opts;
  opts.writeTimeout = 130s;
  AnswerServer s(opts);
  // A first round, read whole, so the server's maps and threads have their
  // room before counting.
  for (int i = 0; i < 8; ++i) {
    RawConn warm(s.port());
    ASSERT_TRUE(warm.send(get("/shared?chunked")));
    ASSERT_TRUE(warm.readResponse().complete);
  }
  ASSERT_TRUE(eventually([&] { return s.srv().heldAnswerBytes() == 0; }, 30s));
  const int warmed = s.returned;
  const size_t before = __sanitizer_get_current_allocated_bytes();
  constexpr int kReaders = 48;
  std::vector<RawConn> conns;
  for (int i = 0; i < kReaders; ++i) {
    conns.push_back(nonReader(s.port()));
    ASSERT_TRUE(conns.back().send(get("/shared?chunked")));
  }
  ASSERT_TRUE(eventually([&] { return s.returned == warmed + kReaders; }, 60s)) << s.returned << " returned";
  EXPECT_GT(s.srv().heldAnswerBytes(), 0u);
  EXPECT_LE(s.srv().heldAnswerBytes(), kAnswer);
  // Each holds its connection and its place in the answer's queue: a few
  // KiB, where a copy of its framing in storage of its own would be
  // hundreds.
  constexpr size_t kMostEach = 32 << 10;
  const size_t held = __sanitizer_get_current_allocated_bytes() - before;
  EXPECT_LE(held, kMostEach * kReaders) << held / kReaders << " bytes a reader";
  for (auto& c : conns) {
    const RawResponse r = c.readResponse();
    EXPECT_TRUE(r.complete && r.chunked && r.body == *s.shared);
  }
}
#endif

// A held answer still ends at its write deadline: the client that never
// reads is cut off, and what was held for it is given back.
TEST(ServerAnswers, AHeldAnswerEndsAtItsWriteDeadline) {
  ServerOptions opts;
  opts.writeTimeout = 1s;
  AnswerServer s(opts);
  RawConn c = nonReader(s.port());
  ASSERT_TRUE(c.send(get("/owned/1")));
  ASSERT_TRUE(eventually([&] { return s.returned == 1; }, 60s));
  ASSERT_TRUE(eventually([&] { return s.srv().heldAnswerBytes() == 0; }, 60s));
  EXPECT_EQ(c.readToEnd(), RawConn::End::reset);
  EXPECT_LT(c.buffered().size(), kAnswer);
}

}  // namespace
}  // namespace tq::http
