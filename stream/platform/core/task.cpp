#include "platform/core/task.h"

#include <exception>
#include <thread>

#include "platform/core/log.h"

namespace tq {

std::string currentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void spawn(std::string name, std::function<void()> fn) {
  std::thread([name = std::move(name), fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      logf("{}: panic: {}", name, currentExceptionText());
    }
  }).detach();
}

}  // namespace tq
