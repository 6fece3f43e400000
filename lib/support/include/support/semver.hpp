#pragma once
// Semantic versions: MAJOR.MINOR.PATCH[-PRE.RELEASE][+BUILD.META].

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace support {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated identifiers after "-"; empty for a release.
  std::vector<std::string> pre;
  // Dot-separated identifiers after "+"; they take no part in precedence.
  std::vector<std::string> build;

  // Written back in canonical form.
  std::string str() const;

  // Structural equality: every field, build metadata included. Use
  // precedence() to order versions.
  friend bool operator==(const Version&, const Version&) = default;
};

// The standard precedence: numeric fields, then a release above any
// pre-release of it, then pre-release identifiers left to right (numeric
// ones numerically and below alphanumeric ones, which compare as ASCII;
// a shorter list of equal prefix first). Build metadata is ignored.
std::strong_ordering precedence(const Version& a, const Version& b) noexcept;

struct VersionError {
  std::string message;
};

inline const std::string& describe_version_error(const VersionError& error) noexcept {
  return error.message;
}

// What `value()` of a failed parse throws: std::invalid_argument carrying
// the diagnostic form.
[[noreturn]] void throw_exception_from_error(const VersionError& error,
                                             const boost::source_location& where);

Result<Version, VersionError> parse_version(std::string_view text);

}  // namespace support
