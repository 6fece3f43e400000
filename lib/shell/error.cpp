/*
 * Turns an Error into its two printable forms and sends a failed value() read to a fatal stop.
 * kind_name gives the bare enumerator name, text() builds the message meant for a person from kind
 * and detail, and diagnostic() builds the compact Kind("detail") form used in fatal reports.
 * throw_exception_from_error hands that diagnostic to runtime::fatal.
 */
#include "deskview/error.hpp"

#include "runtime/fatal.hpp"

#include <fmt/format.h>

namespace deskview {
namespace {

const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::ReservedName: return "ReservedName";
    case ErrorKind::InvalidLabel: return "InvalidLabel";
    case ErrorKind::WebviewLabelAlreadyExists: return "WebviewLabelAlreadyExists";
    case ErrorKind::WindowLabelAlreadyExists: return "WindowLabelAlreadyExists";
    case ErrorKind::WindowNotFound: return "WindowNotFound";
    case ErrorKind::FailedToSendMessage: return "FailedToSendMessage";
    case ErrorKind::CurrentExe: return "CurrentExe";
    case ErrorKind::EventLoop: return "EventLoop";
    case ErrorKind::Setup: return "Setup";
    case ErrorKind::None: return "None";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer, because
  // every named kind returns inside the switch.
  return "Unknown";
}

}  // namespace

std::string Error::text() const {
  switch (kind_) {
    case ErrorKind::ReservedName:
      return fmt::format("plugin name `{}` is reserved by the shell", detail_);
    case ErrorKind::InvalidLabel:
      return fmt::format(
          "runtime error: invalid label `{}`: a label may hold only letters, digits, `-`, `/`, "
          "`:` and `_`",
          detail_);
    case ErrorKind::WebviewLabelAlreadyExists:
      return fmt::format("a webview with label `{}` already exists", detail_);
    case ErrorKind::WindowLabelAlreadyExists:
      return fmt::format("a window with label `{}` already exists", detail_);
    case ErrorKind::WindowNotFound:
      return "window not found";
    case ErrorKind::FailedToSendMessage:
      return "runtime error: failed to send message to the webview";
    case ErrorKind::CurrentExe:
      return fmt::format("failed to read the path of the executable: {}", detail_);
    case ErrorKind::EventLoop:
      return fmt::format("failed to start the event loop: {}", detail_);
    case ErrorKind::Setup:
      return fmt::format("start-up hook failed: {}", detail_);
    case ErrorKind::None:
      return "no error";
  }
  // The same fallback as in kind_name: the bare name for a value outside the enumerators.
  return kind_name(kind_);
}

std::string Error::diagnostic() const {
  // Only the three kinds built without a detail print bare. For example, window_not_found() gives
  // WindowNotFound, while an InvalidLabel with an empty label still gives InvalidLabel("").
  if (detail_.empty() && (kind_ == ErrorKind::WindowNotFound ||
                          kind_ == ErrorKind::FailedToSendMessage || kind_ == ErrorKind::None)) {
    return kind_name(kind_);
  }
  // Quote the payload the way a string literal would read, so that an empty
  // or blank name is still visible in a report.
  std::string quoted;
  for (char c : detail_) {
    // Only the quote and the backslash are escaped. A detail of a"b becomes a\"b, so the result
    // reads InvalidLabel("a\"b").
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return fmt::format("{}(\"{}\")", kind_name(kind_), quoted);
}

// The source location is not used. The message is REQUIRED_RESULT_MESSAGE, then ": ", then the
// diagnostic.
void throw_exception_from_error(const Error& error, const boost::source_location&) {
  runtime::fatal(fmt::format("{}: {}", runtime::REQUIRED_RESULT_MESSAGE, error.diagnostic()));
}

}  // namespace deskview
