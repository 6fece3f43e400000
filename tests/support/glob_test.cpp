/*
 * Tests compiling and matching glob patterns. Each valid pattern must compile, give its own text
 * back from as_str, and decide the listed names both ways. Each malformed pattern must fail with a
 * byte position and a message that describe_glob_error joins into one line. A name with malformed
 * UTF-8 is also checked against wildcards and literals.
 */
#include "support/glob.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using support::compile_glob_pattern;

// One pattern with names it must match and names it must not; an empty list adds no checks.
struct MatchCase {
  const char* pattern;
  std::vector<const char*> matching;
  std::vector<const char*> not_matching;
};

TEST(Glob, Matches) {
  const MatchCase cases[] = {
      {"main", {"main"}, {"Main", "MAIN", "main2", "main ", " main", "mai", "", "ma*n"}},
      {"", {""}, {"a"}},
      {"*", {"", "main", "a/b", "ünïcode"}, {}},
      {"main*", {"main", "main2", "main-window"}, {"xmain", "Main2"}},
      {"*-editor", {"-editor", "a-editor", "a-b-editor"}, {"editor", "a-editor2"}},
      {"a*b*c", {"abc", "aXbYc", "abbbc", "acbc"}, {"ab", "acb", "abcd"}},
      {"**", {"", "x"}, {}},
      {"?", {"a", "ä", "?"}, {"", "ab"}},
      {"win-??", {"win-01", "win-ab"}, {"win-1", "win-001"}},
      {"[abc]", {"a", "b", "c"}, {"d", "A", "", "ab"}},
      {"[a-c]x", {"ax", "bx", "cx"}, {"dx", "Ax"}},
      {"[!a-c]", {"d", "A", "-"}, {"a", "b", "c", ""}},
      {"[]]", {"]"}, {"a"}},
      {"[!]]", {"a"}, {"]"}},
      {"[a-]", {"a", "-"}, {"b"}},
      {"[-a]", {"a", "-"}, {"b"}},
      {"[0-9a-f]", {"0", "9", "a", "f"}, {"g", "F"}},
      {"[é-ë]", {"é", "ê", "ë"}, {"e", "è"}},
      {"\\*", {"*"}, {"a", ""}},
      {"a\\?b", {"a?b"}, {"axb"}},
      {"\\[x]", {"[x]"}, {"x"}},
      {"[\\]]", {"]"}, {"\\"}},
      {"*x*x*x*x*x*x*x*y",
       {"xxxxxxxy", "axbxcxdxexfxgxhy"},
       {"xxxxxxy", "axbxcxdxexfxgy", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}},
  };
  for (const auto& c : cases) {
    // Every failure inside this loop body reports which pattern was being tested.
    SCOPED_TRACE(c.pattern);
    auto pattern = compile_glob_pattern(c.pattern);
    // A compile failure ends this case at once and prints the formatted error instead of running
    // the match checks.
    ASSERT_TRUE(pattern.has_value()) << support::describe_glob_error(pattern.error());
    EXPECT_EQ(pattern->as_str(), c.pattern);
    for (const char* name : c.matching) EXPECT_TRUE(pattern->matches(name)) << name;
    for (const char* name : c.not_matching) EXPECT_FALSE(pattern->matches(name)) << name;
  }
}

TEST(Glob, RefusesMalformedPatternsWithAPosition) {
  struct Case {
    const char* pattern;
    std::size_t position;
    const char* message;  // a part of the message
  };
  // The position is a byte offset into the pattern, for example 2 in "ab[", where the unclosed
  // class opens, and 1 in "[z-a]", where the bad range starts.
  const Case cases[] = {
      {"[abc", 0, "unclosed character class"},  {"ab[", 2, "unclosed character class"},
      {"[]", 0, "unclosed character class"},    {"[!]", 0, "unclosed character class"},
      {"x[a\\", 1, "unclosed character class"}, {"[z-a]", 1, "invalid range"},
      {"ab\\", 2, "dangling escape"},           {"a\xff", 1, "invalid UTF-8"},
      {"[\xc3]", 1, "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto pattern = compile_glob_pattern(c.pattern);
    ASSERT_FALSE(pattern.has_value());
    EXPECT_EQ(pattern.error().position, c.position);
    EXPECT_NE(pattern.error().message.find(c.message), std::string::npos)
        << pattern.error().message;
    // The full description is the position and the message in one fixed form, such as "error at
    // position 2: " followed by the message.
    EXPECT_EQ(support::describe_glob_error(pattern.error()),
              "error at position " + std::to_string(c.position) + ": " + pattern.error().message);
  }
}

TEST(Glob, MalformedUtf8InANameMatchesNoLiteral) {
  auto pattern = compile_glob_pattern("a?");
  ASSERT_TRUE(pattern.has_value());
  // A single wildcard accepts one malformed character, but a literal never matches it.
  EXPECT_TRUE(pattern->matches("a\xff"));       // one (broken) character
  EXPECT_FALSE(pattern->matches("a\xff\xfe"));  // two
  auto exact = compile_glob_pattern("main");
  ASSERT_TRUE(exact.has_value());
  EXPECT_FALSE(exact->matches("mai\xee"));
}

}  // namespace
