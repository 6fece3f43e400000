/*
 * Turns route paths into segment patterns and request targets into decoded segments, then matches
 * the two. compile classes each non-empty piece between slashes as fixed text, a "<name>"
 * parameter or a "<name..>" rest. match walks such a pattern over the segments split_path
 * produced, and overlap tells whether two patterns can accept one path. target_path first reduces
 * an origin- or absolute-form target to its path without the query.
 */
#include "http/path.hpp"

#include "support/text.hpp"

#include <algorithm>

namespace http::detail {

namespace {

// Value of one hex digit of either case, or -1 for any other character.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<Segment> compile(std::string_view path) {
  std::vector<Segment> out;
  std::size_t i = 0;
  // The "<=" also takes the text after the last '/', and j clamps a missing '/' to the end; for
  // "/a/b" the pieces are "", "a", "b".
  while (i <= path.size()) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    const std::string_view seg = path.substr(i, j - i);
    if (!seg.empty()) {
      // "<>" alone stays fixed; "<id>" is a parameter, "<p..>" a rest, and "<..>" (four bytes) a
      // parameter. The brackets stay in the text.
      if (seg.size() > 2 && seg.front() == '<' && seg.back() == '>') {
        const bool rest = seg.size() > 4 && seg.substr(seg.size() - 3) == "..>";
        out.push_back({rest ? Segment::rest : Segment::param, std::string(seg)});
      } else {
        out.push_back({Segment::fixed, std::string(seg)});
      }
    }
    i = j + 1;
  }
  return out;
}

// Where the route's trailing "<name..>" begins, or the segment count; no
// value when the route does not match.
std::optional<std::size_t> match(const std::vector<Segment>& pattern,
                                 std::span<const std::string> segments) noexcept {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A rest matches whatever remains, nothing included: pattern files/<p..> against ["files"]
    // gives 1.
    if (pattern[i].kind == Segment::rest) return i;
    if (i >= segments.size()) return std::nullopt;
    if (pattern[i].kind == Segment::fixed && pattern[i].text != segments[i]) return std::nullopt;
  }
  // Parameters accept any text; here extra request segments reject the route.
  if (pattern.size() != segments.size()) return std::nullopt;
  return segments.size();
}

// Loops until one pattern ends. A rest at the same index on either side answers first, so /a/<p..>
// overlaps /a; differing fixed texts separate the two, a parameter meets anything, and unequal
// lengths without a rest never overlap.
bool overlap(const std::vector<Segment>& a, const std::vector<Segment>& b) noexcept {
  for (std::size_t i = 0;; ++i) {
    const bool a_end = i >= a.size(), b_end = i >= b.size();
    if ((!a_end && a[i].kind == Segment::rest) || (!b_end && b[i].kind == Segment::rest)) return true;
    if (a_end || b_end) return a_end && b_end;
    if (a[i].kind == Segment::fixed && b[i].kind == Segment::fixed && a[i].text != b[i].text)
      return false;
  }
}

std::optional<std::string_view> target_path(std::string_view target) noexcept {
  const std::string_view before_query = target.substr(0, target.find('?'));
  // Origin form. A target that is neither this nor http(s) absolute form, such as "*", comes back
  // unchanged at the end.
  if (before_query.starts_with('/')) return before_query;
  for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (target.size() < scheme.size() || !support::iequals_ascii(target.substr(0, scheme.size()), scheme))
      continue;
    const std::string_view rest = target.substr(scheme.size());
    const std::size_t authority_end = std::min(rest.find_first_of("/?"), rest.size());
    // The host lies between the user information and the port; an IP
    // literal ("[::1]") holds colons of its own.
    std::string_view host = rest.substr(0, authority_end);
    if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (!host.starts_with('[')) host = host.substr(0, host.find(':'));
    if (host.empty()) return std::nullopt;
    const std::string_view path = rest.substr(authority_end);
    const std::string_view cut = path.substr(0, path.find('?'));
    return cut.empty() ? std::string_view("/") : cut;
  }
  return before_query;
}

// A "%" not followed by two hex digits stays as it is.
void percent_decode(std::string_view in, std::string& out) {
  // out is a reused buffer, so its earlier content is dropped.
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A '%' needs two more bytes after it: "a%2Fb" gives "a/b", while "%4" and "%zz" are copied as
    // they are.
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 &&
        hex_value(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
}

// Splits at "/", drops empty segments, decodes each; reuses the strings of
// the previous request on the connection.
std::span<const std::string> split_path(std::string_view path, std::vector<std::string>& store) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    // Empty pieces from a leading, doubled or trailing '/' are skipped. Decoding comes after the
    // split, so "%2F" leaves a '/' inside one segment.
    if (j > i) {
      // The store only grows; strings past count keep old text but lie outside the returned span,
      // which points into store and holds only while store is unchanged.
      if (count == store.size()) store.emplace_back();
      percent_decode(path.substr(i, j - i), store[count]);
      ++count;
    }
    i = j + 1;
  }
  return std::span<const std::string>(store.data(), count);
}

}  // namespace http::detail
