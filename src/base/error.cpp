/*
 * Backs Error with an immutable Node shared by all copies: its text, the wrapped cause's node, and
 * an optional payload tagged with its type. Identity is the node pointer, so Is and FindPayload
 * walk the cause pointers from the outermost node inward.
 */
#include "base/error.h"

namespace base {

struct Error::Node {
  std::string message;
  std::shared_ptr<const Node> cause;
  std::shared_ptr<const void> payload;
  std::type_index type = std::type_index(typeid(void));
};

namespace {
// Message returns a reference, so the empty error needs a string that lives for the whole program.
const std::string kEmpty;
}

Error Error::Make(std::string message, Error cause, std::shared_ptr<const void> payload,
                  std::type_index type) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->cause = std::move(cause.node_);
  n->payload = std::move(payload);
  n->type = type;
  Error e;
  e.node_ = std::move(n);
  return e;
}

Error Error::New(std::string message) {
  return Make(std::move(message), Error(), nullptr, std::type_index(typeid(void)));
}

std::string JoinMessage(std::string_view outer, std::string_view inner) {
  std::string s(outer);
  if (!inner.empty()) {
    // The parts are joined with the full-width colon "："; an empty outer gives only the inner
    // text.
    if (!s.empty()) s += "：";
    s += inner;
  }
  return s;
}

Error Error::Wrap(std::string_view outer, const Error& inner) {
  // An empty inner leaves nothing to wrap, so the result has no cause.
  if (!inner) return New(std::string(outer));
  return Make(JoinMessage(outer, inner.Message()), inner, nullptr, std::type_index(typeid(void)));
}

Error Error::Describe(std::string_view outer, const Error& inner) {
  // Same text as Wrap, but made with New so the chain ends at this error.
  return New(JoinMessage(outer, inner ? std::string_view(inner.Message()) : std::string_view()));
}

Error Error::WithCause(std::string message, const Error& cause) {
  return Make(std::move(message), cause, nullptr, std::type_index(typeid(void)));
}

const std::string& Error::Message() const { return node_ ? node_->message : kEmpty; }

Error Error::Unwrap() const {
  Error e;
  if (node_) e.node_ = node_->cause;
  return e;
}

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error; otherwise node pointers, not texts, are compared.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

const void* Error::FindPayload(std::type_index type) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // When several nodes carry a payload of this type, the outermost one wins.
    if (n->payload && n->type == type) return n->payload.get();
  }
  return nullptr;
}

const Error& NotFound() {
  static const Error e = Error::New("file does not exist");
  return e;
}

bool IsNotFound(const Error& err) { return err.Is(NotFound()); }

}  // namespace base
