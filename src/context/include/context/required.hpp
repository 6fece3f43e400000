#pragma once
// Constant input that must parse: a failure is a fault of the program
// itself and ends the context build.

#include <fmt/format.h>

#include <source_location>
#include <string_view>
#include <utility>

#include "runtime/fatal.hpp"

namespace context {

inline constexpr std::string_view REQUIRED_RESULT_MESSAGE = runtime::REQUIRED_RESULT_MESSAGE;

// The value of `result` (any result type of the libraries); otherwise a
// fatal error naming the error by its diagnostic form, `describe(error)`.
template <class Result, class Describe>
auto required(Result result, Describe describe,
              std::source_location where = std::source_location::current()) {
  if (!result) {
    runtime::fatal(fmt::format("{}: {}", REQUIRED_RESULT_MESSAGE, describe(result.error())), where);
  }
  return std::move(*result);
}

}  // namespace context
