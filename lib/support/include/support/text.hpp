#pragma once
// Small text helpers the libraries share: decimal numbers, ASCII case,
// UTF-8. Each is written once here so that every parser agrees on them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace support {

// The value of a run of ASCII digits, nothing else (no sign, no spaces):
// nullopt for an empty text, any other character, or a value above `max`.
// Leading zeros are allowed; callers that forbid them check first.
std::optional<std::uint64_t> parse_decimal(std::string_view digits,
                                           std::uint64_t max = UINT64_MAX) noexcept;

constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// Only ASCII letters change; other bytes (UTF-8 included) stay as they are.
std::string ascii_lowercase(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b) noexcept;

// Decodes the UTF-8 character at `pos` and moves `pos` past it. A malformed,
// overlong, surrogate or out-of-range sequence gives nullopt and moves `pos`
// one byte on. Precondition: pos < text.size().
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) noexcept;
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace support
