#include "platform/http/write_behind.h"

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http/raw_client_for_test.h"

namespace tq::http::detail {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using testclient::RawConn;

// A write-behind on the server's end of a loopback connection whose client
// reads only when told. Hand-overs made before run() all wait for the strand.
struct Behind {
  Behind() : acceptor(io, net::ip::tcp::endpoint(net::ip::address_v4::loopback(), 0)), socket(io) {
    client = std::make_unique<RawConn>(acceptor.local_endpoint().port());
    int small = 64 << 10;
    EXPECT_EQ(::setsockopt(client->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    acceptor.accept(socket);
    EXPECT_EQ(::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    socket.non_blocking(true);
    wb = std::make_unique<WriteBehind>(socket, std::make_shared<HeldAnswers>(64 << 20), 0s, &peak);
    // As the connection does: a broken write resets the connection.
    wb->bind(owner, [this] {
      wb->close(net::error::not_connected);
      boost::system::error_code ec;
      socket.set_option(net::socket_base::linger(true, 0), ec);
      socket.close(ec);
    });
  }
  ~Behind() {
    net::post(io, [this] { wb->close(net::error::not_connected); });
    io.stop();
    if (thread.joinable()) thread.join();
  }
  void run() {
    thread = std::thread([this] {
      auto work = net::make_work_guard(io);
      io.run();
    });
  }

  net::io_context io;
  net::ip::tcp::acceptor acceptor;
  net::ip::tcp::socket socket;
  std::unique_ptr<RawConn> client;
  std::atomic<size_t> peak{0};
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  std::unique_ptr<WriteBehind> wb;
  std::thread thread;
};

// Bytes handed over under a long idle are written under it, even when later
// bytes came with a short one: a pause of the client past the short idle,
// within the long one, costs nothing until the later bytes are due.
TEST(WriteBehind, BytesAreWrittenUnderTheLimitTheyWereHandedOverWith) {
  Behind b;
  const std::string first(384 << 10, 'a');
  const std::string last(16 << 10, 'b');
  ASSERT_FALSE(b.wb->handOver({net::buffer(first)}, WriteLimit{.at = std::nullopt, .idle = 30s}));
  ASSERT_FALSE(b.wb->handOver({net::buffer(last)}, WriteLimit{.at = std::nullopt, .idle = 500ms}));
  b.run();
  std::this_thread::sleep_for(1500ms);  // the client's pause
  const std::string got = b.client->readExactly(first.size() + last.size());
  EXPECT_EQ(got.size(), first.size() + last.size());
  EXPECT_TRUE(got == first + last);
  EXPECT_FALSE(b.wb->waitWrittenOut());
}

}  // namespace
}  // namespace tq::http::detail
