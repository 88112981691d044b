// Error values and the Result type used across every layer.
//
// An Error carries the text the system shows (a lower-case context chain such as
// "create table orders: disk full") and a kind for the few cases where code must
// recognise a failure rather than print it. Wrapping adds context in front and
// keeps the kind. Errors cross layers as values; exceptions stay inside a layer.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tavrin {

enum class ErrorKind {
  kInternal,     // anything without a more specific kind
  kInvalid,      // bad input from a caller or a user
  kNotFound,     // a looked-up object does not exist
  kConflict,     // the object exists or is busy
  kUnavailable,  // a server or file could not be reached
  kCancelled,    // the operation's context was cancelled
  kDeadline,     // the operation's context passed its deadline
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  explicit Error(std::string message) : message_(std::move(message)) {}

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // "context: message"; the kind is kept.
  Error Wrap(std::string_view context) const& {
    return Error(kind_, std::string(context) + ": " + message_);
  }
  Error Wrap(std::string_view context) && {
    message_.insert(0, std::string(context) + ": ");
    return std::move(*this);
  }

  bool cancelled() const { return kind_ == ErrorKind::kCancelled || kind_ == ErrorKind::kDeadline; }

 private:
  ErrorKind kind_ = ErrorKind::kInternal;
  std::string message_;
};

// A value or an Error. A function's Result must be looked at: dropping one hides
// a failure. Where a failure really cannot change anything, the caller says so
// with an explicit (void) cast next to a comment on why.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

// Builds a failed result from a formatted message: `return Fail("table {} is empty", t);`
template <class... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

template <class... Args>
std::unexpected<Error> Fail(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(kind, fmt::format(f, std::forward<Args>(args)...)));
}

// Wraps an error with formatted context for a return statement:
//   return Wrap(std::move(r.error()), "create table {}", name);
template <class... Args>
std::unexpected<Error> Wrap(Error e, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(std::move(e).Wrap(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> Unexpected(Error e) { return std::unexpected(std::move(e)); }

}  // namespace tavrin

// Error values print as their message, so they can be passed to fmt directly.
template <>
struct fmt::formatter<tavrin::Error> : fmt::formatter<std::string_view> {
  auto format(const tavrin::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
