// Checks that the end-to-end tests of request reading make alike against
// each server program (tq-search, its egress proxy, tq-bridge), over raw
// loopback sockets. Test code only.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "raw_requests.h"

namespace tq::e2e {

// The threads a burst may leave behind in a program: the handler pool keeps
// up to 64 idle ones, and a few more may still be on their way out.
inline constexpr int kThreadSlack = 96;

// How many of `conns` get a whole 200 with Connection: close and are then
// closed by the server; the first that does not is reported.
inline int answeredThenClosed(std::vector<http::testclient::RawConn>& conns) {
  int served = 0;
  const Deadline deadline(std::chrono::seconds(120));
  for (size_t i = 0; i < conns.size(); ++i) {
    const http::testclient::RawResponse r = answerOf(conns[i], deadline.ms());
    if (r.status == 200 && r.complete && r.header.get("Connection") == "close" &&
        conns[i].closedByPeer(deadline.ms())) {
      ++served;
    } else if (served == static_cast<int>(i)) {
      ADD_FAILURE() << "client " << i << ": " << r.head;  // the first one only
    }
  }
  return served;
}

// Each refused coding (see refusedCodings) is answered once, bare, and its
// connection ends: the request behind it is never read as one.
inline void expectRefusedCodings(uint16_t port, std::string_view start, std::string_view host,
                                 std::string_view behind) {
  const Deadline deadline(std::chrono::seconds(180));
  for (const RefusedCoding& c : refusedCodings(start, host, behind)) {
    SCOPED_TRACE(c.name);
    http::testclient::RawConn conn(port);
    ASSERT_TRUE(conn.send(c.request));
    const http::testclient::RawResponse r = answerOf(conn, deadline.ms());
    EXPECT_EQ(r.head, bareHead(c.statusLine));
    EXPECT_EQ(r.body, c.body) << "nothing follows the one answer";
    EXPECT_TRUE(conn.closedByPeer(deadline.ms()));
  }
}

// A Content-Length past 2^63 - 1 is refused once, bare (400), and the
// connection ends: it is never taken for a body of unknown length, nor are
// the bytes behind it read as a body.
inline void expectOversizedLengthsRefused(uint16_t port, std::string_view start, std::string_view host) {
  const Deadline deadline(std::chrono::seconds(120));
  for (std::string_view length : {"9223372036854775808", "18446744073709551615"}) {
    SCOPED_TRACE(length);
    http::testclient::RawConn conn(port);
    ASSERT_TRUE(conn.send(std::string(start) + " HTTP/1.1\r\nHost: " + std::string(host) +
                          "\r\nContent-Length: " + std::string(length) + "\r\n\r\n" + std::string(70000, 'b')));
    const http::testclient::RawResponse r = answerOf(conn, deadline.ms());
    EXPECT_EQ(r.head, bareHead("400 Bad Request"));
    EXPECT_EQ(r.body, "400 Bad Request");
    EXPECT_TRUE(conn.closedByPeer(deadline.ms()));
  }
}

}  // namespace tq::e2e
