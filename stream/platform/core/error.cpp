/*
 * Builds an Error as a pointer to one shared node and reads it back through that pointer. A cause
 * is an Error of its own on the heap, so wrapping forms a chain that is() walks from the outermost
 * error inwards. An Error without a node reads as empty text, no kind and no cause.
 */
#include "platform/core/error.h"

namespace tq {

namespace {
// text() returns a reference, so an error without a node needs a string that outlives the call.
const std::string& emptyText() {
  static const std::string kEmpty;
  return kEmpty;
}
}  // namespace

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), nullptr, nullptr})) {}

Error::Error(std::string text, const Error& cause)
    : node_(std::make_shared<Node>(Node{std::move(text), nullptr, std::make_shared<const Error>(cause)})) {}

Error::Error(const ErrorKind& kind, std::string text)
    : node_(std::make_shared<Node>(Node{std::move(text), &kind, nullptr})) {}

Error::Error(const ErrorKind& kind, std::string text, const Error& cause)
    : node_(std::make_shared<Node>(Node{std::move(text), &kind, std::make_shared<const Error>(cause)})) {}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  return Error(fmt::format("{}: {}", prefix, cause.text()), cause);
}

const std::string& Error::text() const { return node_ ? node_->text : emptyText(); }

const ErrorKind* Error::kind() const { return node_ ? node_->kind : nullptr; }

const Error* Error::cause() const { return node_ && node_->cause ? node_->cause.get() : nullptr; }

bool Error::is(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind() == &kind) return true;
  }
  return false;
}

}  // namespace tq
