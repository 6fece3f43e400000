#pragma once
// Errors of the server and the result type that carries them.
//
// An Error is a plain value: what went wrong (its kind and details) and the
// words a caller that gives up uses to say so. Results are [[nodiscard]], so
// a failed step cannot pass unnoticed; whether it ends the program is the
// caller's decision.

#include "support/result.hpp"

#include <boost/assert/source_location.hpp>

#include <string>
#include <string_view>

namespace http {

class Error {
 public:
  enum class Kind { config, collision, startup_check, bind, io };

  Error() = default;
  // Without an abort message, "aborting due to <kind>".
  Error(Kind kind, std::string details, std::string abort_message = {});

  Kind kind() const noexcept { return kind_; }
  const std::string& details() const noexcept { return details_; }
  const std::string& abort_message() const noexcept { return abort_; }

  // "<kind>: <details>".
  std::string diagnostic() const;
  // Logs the diagnostic as an error line.
  void report() const;

 private:
  Kind kind_ = Kind::io;
  std::string details_;
  std::string abort_;
};

std::string_view kind_name(Error::Kind kind) noexcept;

// For Result::value() on an error: throws std::runtime_error with the
// diagnostic.
[[noreturn]] void throw_exception_from_error(const Error& error, const boost::source_location& loc);

template <class T>
using Result = support::Result<T, Error>;

}  // namespace http
