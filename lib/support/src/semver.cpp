/*
 * Parses semantic version strings into Version values, prints them back and orders them by
 * precedence. A one-shot Parser walks the text with a single cursor in a fixed order: major, dot,
 * minor, dot, patch, then an optional "-" pre-release list and an optional "+" build list. Each
 * step returns false after storing a message, and run turns that message into the VersionError.
 * precedence compares the numbers, then the pre-release identifiers, and never looks at build
 * metadata.
 */
#include "support/semver.hpp"

#include "support/text.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace support {
namespace {

bool is_identifier_char(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view id) {
  for (char c : id) {
    if (!is_ascii_digit(c)) return false;
  }
  return !id.empty();
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Version, VersionError> run() {
    Version v;
    if (text_.empty()) return fail("empty string, expected a semver version");
    if (!number(v.major, "major")) return failure();
    if (!expect('.', "major")) return failure();
    if (!number(v.minor, "minor")) return failure();
    if (!expect('.', "minor")) return failure();
    if (!number(v.patch, "patch")) return failure();
    if (peek() == '-') {
      ++pos_;
      if (!identifiers(v.pre, "pre-release", true)) return failure();
    }
    if (peek() == '+') {
      ++pos_;
      if (!identifiers(v.build, "build metadata", false)) return failure();
    }
    // A character that no step took ends the parse. last_part_ names the last part read, so
    // "1.2.3x" gives "unexpected character 'x' after patch version number at position 5".
    if (pos_ < text_.size()) {
      return fail(fmt::format("unexpected character '{}' after {} at position {}", text_[pos_],
                              last_part_, pos_));
    }
    return v;
  }

 private:
  // The NUL stands for end of input. It is not a digit, an identifier character, a dot, a "-" or a
  // "+", so every check fails there.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  Result<Version, VersionError> fail(std::string message) {
    error_ = std::move(message);
    return failure();
  }
  VersionError failure() const { return VersionError{error_}; }

  bool set_error(std::string message) {
    error_ = std::move(message);
    return false;
  }

  bool number(std::uint64_t& out, const char* part) {
    std::size_t start = pos_;
    while (is_ascii_digit(peek())) ++pos_;
    if (pos_ == start) {
      if (pos_ >= text_.size()) {
        return set_error(
            fmt::format("unexpected end of input while parsing {} version number", part));
      }
      return set_error(fmt::format("unexpected character '{}' while parsing {} version number",
                                   text_[pos_], part));
    }
    std::string_view digits = text_.substr(start, pos_ - start);
    // "0" is allowed; "01" is not.
    if (digits.size() > 1 && digits[0] == '0') {
      return set_error(fmt::format("invalid leading zero in {} version number", part));
    }
    const auto value = parse_decimal(digits);  // only digits here: nullopt means too large
    if (!value) {
      return set_error(fmt::format("value of {} version number exceeds the maximum", part));
    }
    out = *value;
    last_part_ = fmt::format("{} version number", part);
    return true;
  }

  bool expect(char c, const char* after) {
    if (peek() == c) {
      ++pos_;
      return true;
    }
    if (pos_ >= text_.size()) {
      return set_error(fmt::format("unexpected end of input after {} version number", after));
    }
    return set_error(
        fmt::format("unexpected character '{}' after {} version number", text_[pos_], after));
  }

  // Dot-separated, non-empty identifiers of [0-9A-Za-z-]. Numeric
  // identifiers of a pre-release take no leading zeros; build metadata may.
  bool identifiers(std::vector<std::string>& out, const char* part, bool numeric_rules) {
    for (;;) {
      std::size_t start = pos_;
      while (is_identifier_char(peek())) ++pos_;
      // Reading stops at the first byte outside the set. A stray byte, such as the "_" in
      // "1.0.0-a_b", is left for run to reject as coming after "pre-release".
      std::string_view id = text_.substr(start, pos_ - start);
      // Catches "1.0.0-", "1.0.0+", and doubled or trailing dots such as "alpha..1" or "alpha.".
      if (id.empty()) {
        return set_error(fmt::format("empty identifier segment in {}", part));
      }
      if (numeric_rules && is_numeric(id) && id.size() > 1 && id[0] == '0') {
        return set_error(fmt::format("invalid leading zero in {} identifier", part));
      }
      out.emplace_back(id);
      if (peek() != '.') break;
      ++pos_;
    }
    last_part_ = part;
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
  std::string last_part_;
};

// Numeric identifiers have no leading zeros, so a longer one is larger.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // With equal lengths, byte order is numeric order: "10" beats "9" by length, and "12" beats "10"
  // by bytes.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

// Numeric identifiers rank below alphanumeric ones, so "1" < "alpha". Two alphanumeric ones
// compare by ASCII bytes, which puts "Beta" before "alpha".
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool a_num = is_numeric(a);
  bool b_num = is_numeric(b);
  if (a_num && b_num) return compare_numeric(a, b);
  if (a_num) return std::strong_ordering::less;
  if (b_num) return std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

void throw_exception_from_error(const VersionError& error, const boost::source_location&) {
  throw std::invalid_argument(describe_version_error(error));
}

// The parser keeps identifiers verbatim and refuses leading zeros in the numbers, so a parsed
// version prints back as exactly the text it came from.
std::string Version::str() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  for (std::size_t i = 0; i < pre.size(); ++i) {
    out += i == 0 ? '-' : '.';
    out += pre[i];
  }
  for (std::size_t i = 0; i < build.size(); ++i) {
    out += i == 0 ? '+' : '.';
    out += build[i];
  }
  return out;
}

std::strong_ordering precedence(const Version& a, const Version& b) noexcept {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // Build metadata never reaches the comparison, so "1.0.0+a" and "1.0.0+b" rank equal.
  if (a.pre.empty() || b.pre.empty()) {
    // A release ranks above every pre-release of the same numbers.
    return b.pre.size() == 0 && a.pre.size() == 0 ? std::strong_ordering::equal
           : a.pre.empty()                        ? std::strong_ordering::greater
                                                  : std::strong_ordering::less;
  }
  std::size_t n = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  }
  // When one list is a prefix of the other, the longer ranks higher: "alpha" < "alpha.1".
  return a.pre.size() <=> b.pre.size();
}

Result<Version, VersionError> parse_version(std::string_view text) { return Parser(text).run(); }

}  // namespace support
