// Error values: empty means success. An error carries its full text, an
// optional wrapped cause (so "outer：inner" texts keep the inner error
// reachable) and an optional typed payload found along the chain, like
// APIError or Fault. Errors are cheap to copy and immutable.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

namespace base {

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A new error with this text. Every call makes a distinct identity, so a
  // package-level sentinel can be recognised with Is().
  static Error New(std::string message);

  // "outer：inner", wrapping inner: inner stays reachable with
  // Is() and As(). An empty inner gives just the outer text.
  static Error Wrap(std::string_view outer, const Error& inner);

  // Same text as Wrap but the inner error is not reachable: Is() and As()
  // see only the outer error.
  static Error Describe(std::string_view outer, const Error& inner);

  // An error with a typed payload; the text is the message given.
  template <class T>
  static Error WithPayload(std::string message, T payload, Error cause = Error()) {
    auto p = std::make_shared<const T>(std::move(payload));
    return Make(std::move(message), std::move(cause), std::shared_ptr<const void>(p, p.get()),
                std::type_index(typeid(T)));
  }

  // An error with another text that unwraps to cause.
  static Error WithCause(std::string message, const Error& cause);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  const std::string& Message() const;

  // The wrapped cause, empty when there is none.
  Error Unwrap() const;

  // True when target's identity appears anywhere on this error's chain.
  bool Is(const Error& target) const;

  // The first payload of type T along the chain, or nullptr.
  template <class T>
  const T* As() const {
    const void* p = FindPayload(std::type_index(typeid(T)));
    return static_cast<const T*>(p);
  }

  // Identity comparison of the outermost error (not of the text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  static Error Make(std::string message, Error cause, std::shared_ptr<const void> payload,
                    std::type_index type);
  const void* FindPayload(std::type_index type) const;
  std::shared_ptr<const Node> node_;
};

// "outer：inner" text helper for messages built from other errors' text.
std::string JoinMessage(std::string_view outer, std::string_view inner);

// The operating system's "does not exist" condition. File and process
// helpers wrap it so callers can ask IsNotFound().
const Error& NotFound();
bool IsNotFound(const Error& err);

}  // namespace base
