#pragma once
// The shell's error value and the small result type its operations return.
//
// An error has two faces: `text()`, the display text meant for a person
// ("a window with label `main` already exists"), and `diagnostic()`, the
// compact form that fatal-error messages carry ("WindowLabelAlreadyExists(\"main\")").

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace deskview {

enum class ErrorKind {
  ReservedName,               // a plugin took a name the shell keeps for itself
  InvalidLabel,               // a window or web-view label with a forbidden character
  WebviewLabelAlreadyExists,  // the label is registered as a web view
  WindowLabelAlreadyExists,   // the label is registered as a window
  WindowNotFound,             // a parent label that names no window
  FailedToSendMessage,        // the event loop no longer takes messages
  CurrentExe,                 // the executable's own path could not be read
  EventLoop,                  // the toolkit or its event loop could not start
  Setup,                      // the start-up hook returned an error of its own
};

class Error {
 public:
  static Error reserved_name(std::string name) { return {ErrorKind::ReservedName, std::move(name)}; }
  static Error invalid_label(std::string label) { return {ErrorKind::InvalidLabel, std::move(label)}; }
  static Error webview_label_exists(std::string label) {
    return {ErrorKind::WebviewLabelAlreadyExists, std::move(label)};
  }
  static Error window_label_exists(std::string label) {
    return {ErrorKind::WindowLabelAlreadyExists, std::move(label)};
  }
  static Error window_not_found() { return {ErrorKind::WindowNotFound, {}}; }
  static Error failed_to_send_message() { return {ErrorKind::FailedToSendMessage, {}}; }
  static Error current_exe(std::string reason) { return {ErrorKind::CurrentExe, std::move(reason)}; }
  static Error event_loop(std::string reason) { return {ErrorKind::EventLoop, std::move(reason)}; }
  static Error setup(std::string reason) { return {ErrorKind::Setup, std::move(reason)}; }

  ErrorKind kind() const noexcept { return kind_; }
  // The name, label or reason the error carries (empty for kinds without one).
  const std::string& detail() const noexcept { return detail_; }

  std::string text() const;
  std::string diagnostic() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(ErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  ErrorKind kind_;
  std::string detail_;
};

// A value or an Error. Reading the side that is not there is a programming
// fault and asserts.
template <class T = void>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<std::monostate, Error> v_;
};

}  // namespace deskview
