// Error values. Operations return std::expected<T, Error> instead of throwing.
// An Error carries its full text, an optional cause (the error it wraps, as
// "%w" does) and an optional kind: a fixed sentinel that callers test for
// through the whole cause chain, never by the text.
//
// Error is a cheap value (a shared immutable node); safe to copy between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tq {

// A sentinel error kind. Compared by address; declare one per fixed error value:
//   inline constexpr ErrorKind kBlocked{"blocked"};
struct ErrorKind {
  const char* name;
};

class Error {
 public:
  // An empty error (no text, no cause, no kind). Rarely useful directly.
  Error() = default;
  // An error with this text.
  explicit Error(std::string text);
  // An error with this text that wraps `cause` (the text normally already
  // contains the cause's text, as fmt.Errorf("...: %w") does).
  Error(std::string text, const Error& cause);
  // An error of a fixed kind with this text.
  Error(const ErrorKind& kind, std::string text);
  Error(const ErrorKind& kind, std::string text, const Error& cause);

  // "prefix: <cause text>", wrapping cause.
  static Error wrap(std::string_view prefix, const Error& cause);

  const std::string& text() const;
  // Same as text(); reads like the reference library's Error().
  const std::string& what() const { return text(); }
  const ErrorKind* kind() const;
  // The wrapped error, or nullptr.
  const Error* cause() const;

  // True when this error or any error it wraps has `kind`.
  bool is(const ErrorKind& kind) const;

 private:
  struct Node {
    std::string text;
    const ErrorKind* kind = nullptr;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

inline bool isError(const Error& err, const ErrorKind& kind) { return err.is(kind); }

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

}  // namespace tq

template <>
struct fmt::formatter<tq::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tq::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
