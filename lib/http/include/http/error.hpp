#pragma once
// Errors of the server and the result type that carries them.
//
// An Error must be looked at: formatting it (diagnostic, report) marks it
// as handled. One that is destroyed unhandled is logged and raised as a
// fatal error with its abort message, so a failed start can never pass
// silently because a caller dropped the value.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace http {

class Error {
 public:
  enum class Kind { config, collision, startup_check, bind, io };

  Error() = default;  // no error
  Error(Kind kind, std::string details, std::string abort_message = {});
  Error(Error&& other) noexcept;
  Error& operator=(Error&& other) noexcept(false);
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  // Raises a fatal error when an active error was never handled (unless the
  // stack is already unwinding, in which case it only reports).
  ~Error() noexcept(false);

  explicit operator bool() const noexcept { return active_; }
  Kind kind() const noexcept { return kind_; }
  const std::string& details() const noexcept { return details_; }
  const std::string& abort_message() const noexcept { return abort_; }

  // "<kind>: <details>"; marks the error handled.
  std::string diagnostic() const;
  // Logs the diagnostic as an error line and marks the error handled.
  void report() const;

 private:
  void raise_unhandled();

  Kind kind_ = Kind::io;
  std::string details_;
  std::string abort_;
  bool active_ = false;
  mutable bool handled_ = false;
};

std::string_view kind_name(Error::Kind kind) noexcept;

// A value or an Error. Destroying a Result whose error was never handled
// raises it, as for the Error itself.
template <class T>
class Result {
 public:
  Result() = default;  // neither: only for machinery that needs a default
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : error_(std::move(error)) {}
  Result(Result&&) = default;
  Result& operator=(Result&&) = default;

  explicit operator bool() const noexcept { return value_.has_value(); }
  T& operator*() { return *value_; }
  T* operator->() { return &*value_; }
  T& value() { return *value_; }
  Error& error() { return error_; }
  Error take_error() { return std::move(error_); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace http
