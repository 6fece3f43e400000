/*
 * Checks the semantic-version parser from outside. Each accepted string must split into major,
 * minor, patch, pre-release identifiers and build identifiers, and must print back byte for byte.
 * Each refused string must carry a message naming the reason. Precedence must rank versions along
 * a fixed ascending chain while ignoring build metadata. The tests share no state, and each case
 * table runs under SCOPED_TRACE so a failure names its input.
 */
#include "support/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using support::parse_version;
using support::precedence;
using support::Version;

TEST(Semver, ParsesEveryPart) {
  struct Case {
    const char* input;
    Version expected;
  };
  const Case cases[] = {
      {"0.2.4", {0, 2, 4, {}, {}}},
      {"1.0.0-alpha", {1, 0, 0, {"alpha"}, {}}},
      {"1.0.0-alpha.1", {1, 0, 0, {"alpha", "1"}, {}}},
      {"1.0.0-0.3.7", {1, 0, 0, {"0", "3", "7"}, {}}},
      {"1.0.0-x-y-z.--", {1, 0, 0, {"x-y-z", "--"}, {}}},
      {"1.0.0+20130313144700", {1, 0, 0, {}, {"20130313144700"}}},
      {"1.0.0-beta+exp.sha.5114f85", {1, 0, 0, {"beta"}, {"exp", "sha", "5114f85"}}},
      // Build metadata may carry leading zeros; pre-release alphanumerics too.
      {"1.0.0+001", {1, 0, 0, {}, {"001"}}},
      {"1.0.0-0a", {1, 0, 0, {"0a"}, {}}},
      {"18446744073709551615.0.0", {UINT64_MAX, 0, 0, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto v = parse_version(c.input);
    // ASSERT ends this case before *v could read an error; the streamed message is only built on
    // failure and shows the parser's own reason.
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_EQ(*v, c.expected);
    // str() must reproduce the input exactly, so nothing may be normalised away: "1.0.0+001" keeps
    // its leading zeros on the way back out.
    EXPECT_EQ(v->str(), c.input);
  }
}

TEST(Semver, RefusesWithAReason) {
  struct Case {
    const char* input;
    const char* reason;  // a part of the message
  };
  const Case cases[] = {
      {"", "empty"},
      {"1", "end of input"},
      {"1.2", "end of input"},
      {"1.2.", "end of input"},
      {"01.2.3", "leading zero"},
      {"1.02.3", "leading zero"},
      {"1.2.3-01", "leading zero"},
      {"1.2.3-", "empty identifier"},
      {"1.2.3-a..b", "empty identifier"},
      {"1.2.3+", "empty identifier"},
      {"1.2.3-a+b+c", "unexpected character '+'"},
      {"v1.2.3", "unexpected character 'v'"},
      {"1.2.3 ", "unexpected character ' '"},
      {"1.2.3-be_ta", "unexpected character '_'"},
      {"1.x.3", "unexpected character 'x'"},
      {"18446744073709551616.0.0", "exceeds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto v = parse_version(c.input);
    // On an unexpected success the streamed str() shows what the parser made of the input, and
    // ASSERT keeps v.error() from being read on a value.
    ASSERT_FALSE(v.has_value()) << v->str();
    // Only a substring must match, so the wording around it may change; "1.2.3-01" just needs
    // "leading zero" somewhere in the message.
    EXPECT_NE(v.error().message.find(c.reason), std::string::npos) << v.error().message;
    EXPECT_EQ(support::describe_version_error(v.error()), v.error().message);
  }
}

TEST(Semver, PrecedenceFollowsTheStandardChain) {
  // Each strictly below the next.
  const std::vector<const char*> chain = {
      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
      "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
      "1.0.1",        "1.1.0",         "1.10.0",           "2.0.0-0",
      "2.0.0",        "10.0.0",
  };
  // Only adjacent pairs are compared, in both directions. The examples pin the rules: "beta.2"
  // below "beta.11" means numeric identifiers compare as numbers, "rc.1" below "1.0.0" puts
  // pre-releases under their release, and "1.1.0" below "1.10.0" compares the minor part as a
  // number.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    SCOPED_TRACE(std::string(chain[i]) + " < " + chain[i + 1]);
    auto lower = parse_version(chain[i]);
    auto higher = parse_version(chain[i + 1]);
    ASSERT_TRUE(lower.has_value() && higher.has_value());
    EXPECT_EQ(precedence(*lower, *higher), std::strong_ordering::less);
    EXPECT_EQ(precedence(*higher, *lower), std::strong_ordering::greater);
  }
}

TEST(Semver, BuildMetadataHasNoPrecedence) {
  auto a = parse_version("1.0.0+a");
  auto b = parse_version("1.0.0+b.c");
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Build identifiers are skipped by precedence, so "+a" and "+b.c" rank equal even though they
  // differ in count and text.
  EXPECT_EQ(precedence(*a, *b), std::strong_ordering::equal);
  EXPECT_FALSE(*a == *b);  // but they are not the same version text
}

}  // namespace
