/*
 * Ranks a path without any '<' parameter -9 and any other -5.
 */
#include "http/route.hpp"

namespace http {

int default_rank(std::string_view path) noexcept {
  return path.find('<') == std::string_view::npos ? -9 : -5;
}

}  // namespace http
