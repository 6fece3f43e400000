#include "http/error.hpp"

#include "http/log.hpp"
#include "runtime/fatal.hpp"

#include <exception>

namespace http {

std::string_view kind_name(Error::Kind kind) noexcept {
  switch (kind) {
    case Error::Kind::config: return "configuration error";
    case Error::Kind::collision: return "route collision";
    case Error::Kind::startup_check: return "failed start-up check";
    case Error::Kind::bind: return "socket bind error";
    case Error::Kind::io: return "I/O error";
  }
  return "error";
}

Error::Error(Kind kind, std::string details, std::string abort_message)
    : kind_(kind), details_(std::move(details)), abort_(std::move(abort_message)), active_(true) {
  if (abort_.empty()) abort_ = "aborting due to " + std::string(kind_name(kind_));
}

Error::Error(Error&& other) noexcept
    : kind_(other.kind_),
      details_(std::move(other.details_)),
      abort_(std::move(other.abort_)),
      active_(std::exchange(other.active_, false)),
      handled_(other.handled_) {}

Error& Error::operator=(Error&& other) noexcept(false) {
  if (this != &other) {
    raise_unhandled();
    kind_ = other.kind_;
    details_ = std::move(other.details_);
    abort_ = std::move(other.abort_);
    active_ = std::exchange(other.active_, false);
    handled_ = other.handled_;
  }
  return *this;
}

Error::~Error() noexcept(false) { raise_unhandled(); }

void Error::raise_unhandled() {
  if (!active_ || handled_) return;
  handled_ = true;
  log::error("{}", diagnostic());
  if (std::uncaught_exceptions() > 0) {
    runtime::report_failure(abort_, std::source_location::current());
    return;
  }
  runtime::fatal(abort_);
}

std::string Error::diagnostic() const {
  handled_ = true;
  std::string text(kind_name(kind_));
  if (!details_.empty()) {
    text += ": ";
    text += details_;
  }
  return text;
}

void Error::report() const { log::error("{}", diagnostic()); }

}  // namespace http
