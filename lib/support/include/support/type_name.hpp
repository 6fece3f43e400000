#pragma once
// A readable name of a type, for log lines and diagnostics.

#include <string_view>

namespace support {

template <class T>
constexpr std::string_view type_name() noexcept {
  std::string_view f = __PRETTY_FUNCTION__;
  const auto start = f.find("T = ") + 4;
  const auto end = f.find_first_of(";]", start);
  return f.substr(start, end - start);
}

}  // namespace support
