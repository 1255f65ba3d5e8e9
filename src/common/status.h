#pragma once
// Status and Result<T>: how errors cross module boundaries in this program.
//
// An error is a short lower-case text meant for people ("lp: %s: %w" style), with an
// optional Code that survives wrapping so callers can test for causes such as
// cancellation. Library errors (errno, curl, OpenSSL, JSON) are translated into a
// Status once, at the edge where the library is called. Nothing throws across modules.
//
// Thread safety: values; copy freely.

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace plovex {

enum class Code {
  kOk = 0,
  kUnknown,           // plain error, no special cause
  kCancelled,         // "context canceled"
  kDeadlineExceeded,  // "context deadline exceeded"
  kNotFound,          // a file, job or printer that does not exist
  kServerClosed,      // the HTTP server was shut down ("http: Server closed")
  kInvalidArgument,
  kAlreadyExists,
  kFailedPrecondition,  // the operation does not fit the current state
  // A peer or a service this depends on could not be reached: a connection refused, an
  // address unreachable, no answer to a connect, a service not running.
  kUnavailable,
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // OK
  static Status OK() { return Status(); }
  static Status Error(std::string message, Code code = Code::kUnknown) {
    return Status(code == Code::kOk ? Code::kUnknown : code, std::move(message));
  }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }

  // "prefix: message", keeping the code (the %w of the error texts).
  Status Wrap(std::string_view prefix) const {
    if (ok()) return *this;
    std::string text(prefix);
    text += ": ";
    text += message_;
    return Status(code_, std::move(text));
  }
  // True when this error is, or wraps, an error with `code`.
  bool Is(Code code) const { return code_ == code; }

  void IgnoreError() const {}

  friend bool operator==(const Status& a, const Status& b) {
    return a.code_ == b.code_ && a.message_ == b.message_;
  }

 private:
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}
  Code code_ = Code::kOk;
  std::string message_;
};

// A value or an error. Construct from a T (success) or from a non-OK Status.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}         // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {  // NOLINT: implicit by design
    assert(!status_.ok());
    if (status_.ok()) status_ = Status::Error("internal error: OK status without value");
  }

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace plovex
