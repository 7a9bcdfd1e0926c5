/*
 * Runs an Asio loop again after each exception, which Asio allows without restart(); a normal
 * return ends the function.
 */
#include "platform/http/io_thread.h"

#include <boost/asio/io_context.hpp>

#include "platform/core/log.h"
#include "platform/core/task.h"

namespace tq::http::detail {

void runIoThread(boost::asio::io_context& ioc, std::string_view who) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (...) {
      logf("{}: I/O thread: {}", who, currentExceptionText());
    }
  }
}

}  // namespace tq::http::detail
