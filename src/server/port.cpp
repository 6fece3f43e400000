#include "http/response.hpp"
#include "server/server.hpp"

#include <cstdlib>
#include <string_view>

namespace tavro {

std::uint16_t resolve_port() {
  const char* raw = std::getenv("PORT");
  if (!raw) return DEFAULT_PORT;
  std::string_view text = raw;
  if (!http::is_valid_utf8(text)) return DEFAULT_PORT;  // not Unicode text
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return DEFAULT_PORT;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return DEFAULT_PORT;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return DEFAULT_PORT;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace tavro
