/*
 * Names each error kind, builds the diagnostic text an Error logs or throws, and fills in a
 * default abort message when none is given.
 */
#include "http/error.hpp"

#include "http/log.hpp"

#include <stdexcept>

namespace http {

std::string_view kind_name(Error::Kind kind) noexcept {
  switch (kind) {
    case Error::Kind::config: return "configuration error";
    case Error::Kind::collision: return "route collision";
    case Error::Kind::startup_check: return "failed start-up check";
    case Error::Kind::bind: return "socket bind error";
    case Error::Kind::io: return "I/O error";
  }
  // Reached only for a value outside the listed kinds, such as one cast from an integer.
  return "error";
}

Error::Error(Kind kind, std::string details, std::string abort_message)
    : kind_(kind), details_(std::move(details)), abort_(std::move(abort_message)) {
  // For example, a bind error with no message aborts with "aborting due to socket bind error".
  if (abort_.empty()) abort_ = "aborting due to " + std::string(kind_name(kind_));
}

std::string Error::diagnostic() const {
  std::string text(kind_name(kind_));
  if (!details_.empty()) {
    text += ": ";
    text += details_;
  }
  return text;
}

void Error::report() const { log::error("{}", diagnostic()); }

void throw_exception_from_error(const Error& error, const boost::source_location&) {
  // The source location is ignored; the message matches the logged diagnostic, such as "I/O error:
  // " followed by the details.
  throw std::runtime_error(error.diagnostic());
}

}  // namespace http
