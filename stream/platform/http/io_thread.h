// The loop of an I/O thread, shared by the HTTP server and the WebSocket
// runtime. Internal to platform/http.
#pragma once

#include <string_view>

namespace boost::asio {
class io_context;
}

namespace tq::http::detail {

// Runs `ioc` until it is stopped or runs out of work. An exception out of a
// completion handler must not end the process: it is logged ("who: I/O
// thread: what"), whatever the handler belonged to is dropped with it, and
// the thread goes back to work.
void runIoThread(boost::asio::io_context& ioc, std::string_view who);

}  // namespace tq::http::detail
