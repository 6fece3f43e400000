#pragma once
// Request paths and route patterns: splitting a request path into decoded
// segments, and matching those against a route's pattern. Pure functions,
// kept apart from the server so they can be tested and fuzzed on their own.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace http::detail {

// One segment of a route pattern: fixed text, "<name>" (any one segment)
// or a trailing "<name..>" (every remaining segment, none included).
struct Segment {
  enum Kind { fixed, param, rest } kind;
  std::string text;
};

std::vector<Segment> compile(std::string_view path);

// Where the route's trailing "<name..>" begins, or the segment count; no
// value when the route does not match.
std::optional<std::size_t> match(const std::vector<Segment>& pattern,
                                 std::span<const std::string> segments) noexcept;

// Whether some request path matches both patterns.
bool overlap(const std::vector<Segment>& a, const std::vector<Segment>& b) noexcept;

// The path of a request target as sent (not decoded), without its query.
// An absolute-form target ("http://host:port/a?q", the scheme http or https
// in any letter case) gives the path after its authority, "/" when it has
// none; nothing when it names no host, which makes it invalid. Any other
// target (origin form, and the authority and asterisk forms, which no
// route takes) is cut at its "?".
std::optional<std::string_view> target_path(std::string_view target) noexcept;

// Percent-decodes `in` into `out`; a "%" not followed by two hex digits
// stays as it is.
void percent_decode(std::string_view in, std::string& out);

// Splits at "/", drops empty segments, decodes each; reuses the strings of
// `store` from the previous request on the connection.
std::span<const std::string> split_path(std::string_view path, std::vector<std::string>& store);

}  // namespace http::detail
