#include "platform/sys/env.h"

#include <cstdlib>

namespace tq {

bool lookupEnv(std::string_view name, std::string* value) {
  // A name with '=' or NUL cannot be a variable name; getenv would misread it.
  if (name.empty() || name.find('=') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::string key(name);
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return false;
  if (value != nullptr) *value = v;
  return true;
}

std::string getenv(std::string_view name) {
  std::string value;
  lookupEnv(name, &value);
  return value;
}

}  // namespace tq
