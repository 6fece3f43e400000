#pragma once
// The shell's error value and the result type its operations return.
//
// An error has two faces: `text()`, the display text meant for a person
// ("a window with label `main` already exists"), and `diagnostic()`, the
// compact form that fatal-error messages carry ("WindowLabelAlreadyExists(\"main\")").

#include "support/result.hpp"

#include <boost/assert/source_location.hpp>

#include <string>
#include <utility>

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
  None,                       // no error: what a default-made Error holds
};

class Error {
 public:
  // The result type asks for one; it is never an error anyone reports.
  Error() = default;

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

  ErrorKind kind_ = ErrorKind::None;
  std::string detail_;
};

// A value or an Error: the libraries' one result type. `value()` on an
// error is a fault of the program: a fatal error naming it.
template <class T = void>
using Result = support::Result<T, Error>;

// How `value()` of a Result reports reading a value that is not there.
[[noreturn]] void throw_exception_from_error(const Error& error, const boost::source_location& where);

}  // namespace deskview
