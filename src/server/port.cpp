/*
 * Reads the server port from the PORT variable: valid UTF-8 text, at most one leading "+"
 * stripped, then a decimal up to 65535; anything else gives DEFAULT_PORT.
 */
#include "server/server.hpp"
#include "support/text.hpp"

#include <cstdlib>
#include <string_view>

namespace tavro {

std::uint16_t resolve_port() {
  const char* raw = std::getenv("PORT");
  if (!raw) return DEFAULT_PORT;
  std::string_view text = raw;
  if (!support::is_valid_utf8(text)) return DEFAULT_PORT;  // not Unicode text
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto value = support::parse_decimal(text, 65535);
  return value ? static_cast<std::uint16_t>(*value) : DEFAULT_PORT;
}

}  // namespace tavro
