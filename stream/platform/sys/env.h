// Reading environment variables. Configuration is read once at start-up;
// these calls are safe from any thread as long as nothing changes the
// environment at the same time (only tests do, before starting threads).
#pragma once

#include <string>
#include <string_view>

namespace tq {

// The value of the variable, or "" when it is unset (so unset and empty read alike).
std::string getenv(std::string_view name);

// True when the variable is set (even to ""); its value goes to *value when given.
bool lookupEnv(std::string_view name, std::string* value = nullptr);

}  // namespace tq
