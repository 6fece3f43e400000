// Fuzzes what stands between a request target and a file on disk: splitting
// and decoding the path, matching it against route patterns, and mapping the
// segments a file server receives to a path below its folder.
//
// The input is up to four lines: a request target, two route patterns and a
// second target (sent on the same connection, so the segment store is
// reused). Missing lines fall back to fixed patterns.
//
// Besides crashes and sanitizer reports, a run aborts when:
//   - a mapped path is absolute, has a "." or ".." component, a component
//     that begins with ".", holds a separator, ":" or a NUL, is not
//     lexically normal, or leaves the folder once joined to it;
//   - splitting, matching or mapping disagrees with a plain model of the
//     rules written independently below;
//   - two patterns both match a path while the collision check says no
//     path can match both (routes would then clash unnoticed);
//   - splitting on a reused store differs from splitting on a fresh one;
//   - the path routing takes from a target differs from the model's, or an
//     origin-form target and the same one in absolute form route apart.

#include "http/file_server.hpp"
#include "http/path.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using http::detail::Segment;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property violated: %s%s%.*s\n", what, detail.empty() ? "" : ": ",
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// ---- the model: the rules written out plainly, nothing shared with the code

int model_hex(unsigned char c) {
  const std::string_view digits = "0123456789abcdef";
  const auto at = digits.find(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

std::string model_decode(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    if (in[i] == '%' && in.size() - i >= 3) {
      const int hi = model_hex(static_cast<unsigned char>(in[i + 1]));
      const int lo = model_hex(static_cast<unsigned char>(in[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 3;
        continue;
      }
    }
    out.push_back(in[i]);
    ++i;
  }
  return out;
}

std::vector<std::string> model_split(std::string_view path) {
  std::vector<std::string> out;
  std::string raw;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!raw.empty()) out.push_back(model_decode(raw));
      raw.clear();
    } else {
      raw.push_back(path[i]);
    }
  }
  return out;
}

bool model_refused(const std::string& seg) {
  if (seg.empty() || seg[0] == '.' || seg[0] == '*') return true;
  const char last = seg[seg.size() - 1];
  if (last == ':' || last == '<' || last == '>') return true;
  for (char c : seg) {
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return true;
  }
  return false;
}

std::optional<std::vector<std::string>> model_relative(std::span<const std::string> segments) {
  std::vector<std::string> kept;
  for (const std::string& seg : segments) {
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (model_refused(seg)) {
      return std::nullopt;
    } else {
      kept.push_back(seg);
    }
  }
  return kept;
}

// The path routing takes from a target: an http or https URL by the path
// after its authority ("/" for none), refused when it names no host; any
// other target up to its "?".
std::optional<std::string> model_target_path(std::string_view target) {
  std::string scheme;
  std::size_t i = 0;
  while (i < target.size() && target[i] != ':' && target[i] != '/' && target[i] != '?') {
    const char c = target[i++];
    scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  const bool web = (scheme == "http" || scheme == "https") && target.substr(i, 3) == "://";
  std::string path;
  if (!web) {
    for (char c : target) {
      if (c == '?') break;
      path.push_back(c);
    }
    return path;
  }
  i += 3;
  std::string authority;
  while (i < target.size() && target[i] != '/' && target[i] != '?') authority.push_back(target[i++]);
  std::string host = authority;
  const auto at = host.find_last_of('@');
  if (at != std::string::npos) host = host.substr(at + 1);
  if (host.empty() || host[0] != '[') host = host.substr(0, host.find(':'));
  if (host.empty()) return std::nullopt;
  while (i < target.size() && target[i] != '?') path.push_back(target[i++]);
  if (path.empty()) path = "/";
  return path;
}

enum class ModelKind { fixed, param, rest };

ModelKind model_kind(std::string_view seg) {
  if (seg.size() >= 3 && seg.front() == '<' && seg.back() == '>') {
    if (seg.size() >= 5 && seg.ends_with("..>")) return ModelKind::rest;
    return ModelKind::param;
  }
  return ModelKind::fixed;
}

std::optional<std::size_t> model_match(std::string_view pattern,
                                       std::span<const std::string> segments) {
  const std::vector<std::string> parts = [&] {
    std::vector<std::string> p;
    std::string raw;
    for (std::size_t i = 0; i <= pattern.size(); ++i) {
      if (i == pattern.size() || pattern[i] == '/') {
        if (!raw.empty()) p.push_back(raw);
        raw.clear();
      } else {
        raw.push_back(pattern[i]);
      }
    }
    return p;
  }();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const ModelKind kind = model_kind(parts[i]);
    if (kind == ModelKind::rest) return i;
    if (i == segments.size()) return std::nullopt;
    if (kind == ModelKind::fixed && parts[i] != segments[i]) return std::nullopt;
  }
  if (parts.size() != segments.size()) return std::nullopt;
  return parts.size();
}

// ---- properties of the mapping itself

void check_relative_path(const fs::path& rel) {
  check(!rel.has_root_path(), "mapped path has a root", rel.native());
  check(rel.is_relative(), "mapped path is not relative", rel.native());
  for (const fs::path& part : rel) {
    const std::string& c = part.native();
    check(!c.empty(), "empty component", rel.native());
    check(c != "." && c != "..", "dot component", rel.native());
    check(c.front() != '.', "component begins with a dot", rel.native());
    check(c.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos,
          "component holds a separator, a colon or a NUL", rel.native());
  }
  if (!rel.empty()) check(rel.lexically_normal() == rel, "not lexically normal", rel.native());

  static const fs::path root = "/srv/app/assets/tavro_build";
  const fs::path joined = (root / rel).lexically_normal();
  const fs::path back = joined.lexically_relative(root);
  check(!back.empty(), "joined path is not below the folder", joined.native());
  check(back.native() == "." || *back.begin() != "..", "joined path leaves the folder",
        joined.native());
  auto r = root.begin();
  auto j = joined.begin();
  for (; r != root.end(); ++r, ++j) {
    check(j != joined.end() && *j == *r, "joined path does not start with the folder",
          joined.native());
  }
}

std::vector<std::string> to_vector(std::span<const std::string> s) {
  return std::vector<std::string>(s.begin(), s.end());
}

std::string percent_encode(std::string_view in) {
  static constexpr char HEX_UPPER[] = "0123456789ABCDEF";
  static constexpr char HEX_LOWER[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    const char* hex = i % 2 ? HEX_LOWER : HEX_UPPER;
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

void check_target(std::string_view target, std::vector<std::string>& store,
                  std::string_view pattern_a, std::string_view pattern_b) {
  // Routing sees the target's path without its query, as the server cuts it.
  const std::optional<std::string_view> routed = http::detail::target_path(target);
  const std::optional<std::string> model_path = model_target_path(target);
  check(routed.has_value() == model_path.has_value(), "refusal of a target differs from the model",
        target);
  if (!routed) return;
  check(*routed == *model_path, "target path differs from the model", target);
  if (target.starts_with('/')) {
    const std::string absolute = "http://127.0.0.1:3123" + std::string(target);
    check(http::detail::target_path(absolute) == routed, "absolute form routes elsewhere", absolute);
  }
  const std::string_view path = *routed;
  const std::span<const std::string> segments = http::detail::split_path(path, store);
  const std::vector<std::string> expected = model_split(path);
  check(to_vector(segments) == expected, "split differs from the model", path);
  for (const std::string& s : segments) check(!s.empty(), "empty segment kept", path);

  const std::vector<Segment> a = http::detail::compile(pattern_a);
  const std::vector<Segment> b = http::detail::compile(pattern_b);
  for (const Segment& s : a) {
    check(!s.text.empty() && s.text.find('/') == std::string::npos, "bad compiled segment",
          pattern_a);
  }

  const std::optional<std::size_t> ma = http::detail::match(a, segments);
  const std::optional<std::size_t> mb = http::detail::match(b, segments);
  check(ma == model_match(pattern_a, segments), "match differs from the model", pattern_a);
  check(mb == model_match(pattern_b, segments), "match differs from the model", pattern_b);
  if (ma) check(*ma <= segments.size(), "tail starts past the end", pattern_a);
  const bool ab = http::detail::overlap(a, b);
  check(ab == http::detail::overlap(b, a), "overlap is not symmetric");
  if (ma && mb) check(ab, "both patterns match a path the collision check calls disjoint", path);

  // What the file servers receive: every segment (mounted as "/<path..>"),
  // and the tail of whichever fuzzed pattern matched.
  std::vector<std::span<const std::string>> tails = {segments};
  if (ma) tails.push_back(segments.subspan(std::min(*ma, segments.size())));
  for (std::span<const std::string> tail : tails) {
    std::optional<fs::path> rel;
    if (std::optional<std::string> name = http::relative_file_name(tail)) rel.emplace(std::move(*name));
    const auto model = model_relative(tail);
    check(rel.has_value() == model.has_value(), "refusal differs from the model", path);
    if (!rel) continue;
    check_relative_path(*rel);
    std::vector<std::string> parts;
    for (const fs::path& p : *rel) parts.push_back(p.native());
    check(parts == *model, "mapped path differs from the model", rel->native());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (lines.size() < 3) {
    const std::size_t nl = input.find('\n', start);
    if (nl == std::string_view::npos) break;
    lines.push_back(input.substr(start, nl - start));
    start = nl + 1;
  }
  lines.push_back(input.substr(start));

  const std::string_view target = lines[0];
  const std::string_view pattern_a = lines.size() > 1 ? lines[1] : "/<path..>";
  const std::string_view pattern_b = lines.size() > 2 ? lines[2] : "/cobaltrine";
  const std::string_view second = lines.size() > 3 ? lines[3] : "/";

  // One store for both targets, as a kept-alive connection reuses it.
  std::vector<std::string> store;
  check_target(target, store, pattern_a, pattern_b);
  check_target(second, store, pattern_b, pattern_a);

  std::string decoded;
  http::detail::percent_decode(percent_encode(target), decoded);
  check(decoded == target, "decoding an encoded text does not give it back");
  return 0;
}
