// Errors as values: a message, a kind, and an optional wrapped cause.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace copse {

// What went wrong, for callers that branch on it. A wrapping error takes the
// kind of its cause unless it names its own.
enum class ErrorKind {
  Other,
  Eof,        // the peer ended its sending side; not a failure of the stream
  Timeout,    // a deadline passed
  Cancelled,  // the context ended
  Closed,     // the object was closed locally
  NotFound,
  Refused,    // connection refused or reset by the peer
  Invalid,    // malformed input or argument
  Unsupported,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : message_(std::move(message)), kind_(kind) {}

  // "context: cause", keeping the cause for inspection (the %w form).
  static Error Wrap(std::string_view context, Error cause) {
    Error e(std::string(context) + ": " + cause.message_, cause.kind_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps is of the given kind.
  bool Is(ErrorKind k) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->kind_ == k) return true;
    }
    return false;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Other;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return tl::unexpected<Error>(Error(std::move(message), kind));
}

}  // namespace copse
