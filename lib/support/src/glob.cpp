/*
 * Compiles a shell-style wildcard pattern into tokens and matches names against them, with both
 * sides working on decoded code points rather than bytes. compile_glob_pattern reads the pattern
 * once, left to right, and turns each star run, question mark, escaped character, bracket class or
 * plain character into one token. It stops at the first problem with a GlobError whose position is
 * the byte offset where that problem arose. GlobPattern::matches decodes the name and walks the
 * tokens with a single backtrack point.
 */
#include "support/glob.hpp"

#include "support/text.hpp"

#include <fmt/format.h>

#include <optional>
#include <stdexcept>

namespace support {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Bad bytes never make a name fail to decode: the decoder moves on one byte per refusal, so each
// such byte becomes one U+FFFD. Such a name can still match "?", "*" or a pattern that spells
// U+FFFD.
std::u32string decode_name(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    out.push_back(decode_utf8(text, pos).value_or(REPLACEMENT));
  }
  return out;
}

}  // namespace

std::string describe_glob_error(const GlobError& error) {
  return fmt::format("error at position {}: {}", error.position, error.message);
}

void throw_exception_from_error(const GlobError& error, const boost::source_location&) {
  throw std::invalid_argument(describe_glob_error(error));
}

Result<GlobPattern, GlobError> compile_glob_pattern(std::string_view pattern) {
  using Token = GlobPattern::Token;
  auto make = [](Token::Kind kind, char32_t literal = 0) {
    Token token;
    token.kind = kind;
    token.literal = literal;
    return token;
  };
  std::vector<Token> tokens;
  std::size_t pos = 0;

  // Reads one character, or reports where the pattern stops being UTF-8.
  auto next_char = [&](char32_t& out) -> std::optional<GlobError> {
    std::size_t at = pos;
    auto c = decode_utf8(pattern, pos);
    if (!c) return GlobError{at, "invalid UTF-8"};
    out = *c;
    return std::nullopt;
  };

  while (pos < pattern.size()) {
    std::size_t start = pos;
    char32_t c;
    if (auto error = next_char(c)) return std::move(*error);
    switch (c) {
      case '*':
        // A run of stars matches what one star matches.
        if (tokens.empty() || tokens.back().kind != Token::Kind::AnyRun) {
          tokens.push_back(make(Token::Kind::AnyRun));
        }
        break;
      case '?':
        tokens.push_back(make(Token::Kind::AnyOne));
        break;
      case '\\': {
        if (pos >= pattern.size())
          return GlobError{start, "dangling escape at the end"};
        char32_t escaped;
        if (auto error = next_char(escaped)) return std::move(*error);
        tokens.push_back(make(Token::Kind::Literal, escaped));
        break;
      }
      case '[': {
        Token token = make(Token::Kind::Class);
        // The "!" is a plain byte check, and the item after it still counts as first, so "[!]a]"
        // means any character except "]" or "a".
        if (pos < pattern.size() && pattern[pos] == '!') {
          token.negated = true;
          ++pos;
        }
        bool closed = false;
        bool first = true;
        while (pos < pattern.size()) {
          std::size_t item_at = pos;
          char32_t low;
          if (auto error = next_char(low)) return std::move(*error);
          // A "]" right after the opening is a member, not the end.
          if (low == ']' && !first) {
            closed = true;
            break;
          }
          first = false;
          if (low == '\\') {
            if (pos >= pattern.size()) break;  // reported as unclosed below
            if (auto error = next_char(low)) return std::move(*error);
          }
          char32_t high = low;
          // "a-z" is a range; a "-" first or last in the class is itself.
          if (pos + 1 < pattern.size() && pattern[pos] == '-' && pattern[pos + 1] != ']') {
            ++pos;
            if (auto error = next_char(high)) return std::move(*error);
            if (high == '\\') {
              if (pos >= pattern.size()) break;
              if (auto error = next_char(high)) return std::move(*error);
            }
            // Both ends are code points, so "[z-a]" fails here, reported at the byte where the
            // item began.
            if (high < low) {
              return GlobError{item_at, "invalid range: its end comes before its start"};
            }
          }
          token.ranges.emplace_back(low, high);
        }
        // Running out of pattern, including through the breaks after a trailing backslash, leaves
        // closed false, and the error points at the "[".
        if (!closed) return GlobError{start, "unclosed character class"};
        tokens.push_back(std::move(token));
        break;
      }
      default:
        tokens.push_back(make(Token::Kind::Literal, c));
        break;
    }
  }
  return GlobPattern(std::string(pattern), std::move(tokens));
}

bool GlobPattern::matches(std::string_view name) const {
  const std::u32string text = decode_name(name);

  auto matches_one = [](const Token& token, char32_t c) {
    switch (token.kind) {
      case Token::Kind::Literal:
        return token.literal == c;
      case Token::Kind::AnyOne:
        return true;
      case Token::Kind::Class: {
        bool member = false;
        for (const auto& [low, high] : token.ranges) {
          if (c >= low && c <= high) {
            member = true;
            break;
          }
        }
        return member != token.negated;
      }
      // The loop below handles stars before it ever calls this, so here a star matches nothing.
      case Token::Kind::AnyRun:
        return false;
    }
    return false;
  };

  // Greedy matching that returns to the last star on a mismatch: with only
  // one kind of unbounded wildcard, the last star is the only one worth
  // retrying, so the work stays proportional to pattern times name.
  std::size_t t = 0;
  std::size_t p = 0;
  std::size_t star_p = std::string::npos;
  std::size_t star_t = 0;
  // For "a*b" against "axb": "a" matches, and the star records star_p 1 and star_t 1. Then "b"
  // fails on "x", so the star takes "x" (t becomes 2), "b" matches at 2, and every token is used.
  while (t < text.size()) {
    if (p < tokens_.size() && tokens_[p].kind == Token::Kind::AnyRun) {
      star_p = p++;
      star_t = t;
    } else if (p < tokens_.size() && matches_one(tokens_[p], text[t])) {
      ++p;
      ++t;
    } else if (star_p != std::string::npos) {
      p = star_p + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < tokens_.size() && tokens_[p].kind == Token::Kind::AnyRun) ++p;
  // Stars left at the end match the empty rest, so "abc*" matches "abc". An empty pattern matches
  // only an empty name.
  return p == tokens_.size();
}

}  // namespace support
