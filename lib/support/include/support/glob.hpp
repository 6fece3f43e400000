#pragma once
// Shell-style patterns for names such as window labels.
//
//   *        any run of characters, empty included
//   ?        exactly one character
//   [abc]    one of the listed characters; ranges as in [a-z0-9]
//   [!abc]   one character not listed
//   \c       the character c itself
//
// Matching is case-sensitive and runs over Unicode characters (the pattern
// and the name are UTF-8). A pattern without wildcards matches only the
// very same text: "main" matches "main" and nothing else. There is no
// special meaning for "/" or for a leading ".".

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace support {

struct GlobError {
  std::size_t position;  // byte offset in the pattern where the fault lies
  std::string message;
};

// "error at position {}: {}": the diagnostic form.
std::string describe_glob_error(const GlobError& error);

// What `value()` of a failed compile throws: std::invalid_argument carrying
// the diagnostic form.
[[noreturn]] void throw_exception_from_error(const GlobError& error,
                                             const boost::source_location& where);

class GlobPattern {
 public:
  bool matches(std::string_view name) const;
  // The pattern's source text.
  const std::string& as_str() const noexcept { return source_; }

 private:
  struct Token {
    enum class Kind { Literal, AnyOne, AnyRun, Class } kind;
    char32_t literal = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive
  };

  friend Result<GlobPattern, GlobError> compile_glob_pattern(std::string_view pattern);
  GlobPattern(std::string source, std::vector<Token> tokens)
      : source_(std::move(source)), tokens_(std::move(tokens)) {}

  std::string source_;
  std::vector<Token> tokens_;
};

Result<GlobPattern, GlobError> compile_glob_pattern(std::string_view pattern);

}  // namespace support
