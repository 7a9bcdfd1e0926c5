// EnvGuard: sets (or, for nullptr, unsets) one environment variable for the
// life of a test and puts the old value back after it. Not thread-safe: the
// environment is process-wide, so use it only before threads read it.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace tq::testing {

class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace tq::testing
