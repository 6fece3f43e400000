/*
 * Reads what the launcher logged on stdout about the pages it served. target_of pulls the request
 * target out of each GET log line, logged_targets collects them in order, and reports and
 * wait_report narrow them to /report/<key>/ targets, percent-decoding what follows so that a page
 * can send a value back through a URL. private_web_data names per-install XDG folders that start
 * passes in the environment.
 */
#include "harness/page.hpp"

namespace harness {

namespace {

// -1 marks a character that is not a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "GET <target> => <route>: <status>": the target, or nullopt for any
// other line.
std::optional<std::string> target_of(std::string_view line) {
  constexpr std::string_view prefix = "GET ";
  // The prefix may appear anywhere, so text logged before "GET " does not matter.
  const auto at = line.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  line.remove_prefix(at + prefix.size());
  const auto end = line.find(" => ");
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(0, end));
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Incomplete or non-hex escapes are copied as they are ("%4", "%zz"), and "+" stays "+";
    // "a%20b" becomes "a b".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<std::string> logged_targets(const Process& p) {
  std::vector<std::string> out;
  for (const auto& line : p.lines(Stream::out)) {
    if (auto target = target_of(line)) out.push_back(std::move(*target));
  }
  return out;
}

std::vector<std::string> reports(const Process& p, std::string_view key) {
  const std::string prefix = "/report/" + std::string(key) + "/";
  std::vector<std::string> out;
  for (const auto& target : logged_targets(p)) {
    if (target.starts_with(prefix)) out.push_back(percent_decode(target.substr(prefix.size())));
  }
  return out;
}

std::optional<std::string> wait_report(const Process& p, std::string_view key, Duration timeout) {
  // The wait is on the raw log line; afterwards every report for the key is reread and the first
  // ever logged is returned, not necessarily the newest.
  const std::string needle = "GET /report/" + std::string(key) + "/";
  if (!p.wait_for_line(
          Stream::out, [&](std::string_view l) { return l.find(needle) != std::string_view::npos; },
          timeout)) {
    return std::nullopt;
  }
  auto found = reports(p, key);
  // Empty when the matching line has no " => ", so target_of could not parse it.
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::vector<std::pair<std::string, std::optional<std::string>>> private_web_data(
    const std::filesystem::path& root) {
  return {{"XDG_DATA_HOME", (root / "data").string()},
          {"XDG_CACHE_HOME", (root / "cache").string()},
          {"XDG_CONFIG_HOME", (root / "config").string()}};
}

}  // namespace harness
