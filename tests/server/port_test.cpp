/*
 * Checks that tavro::resolve_port reads PORT as a bare decimal number from 0 to 65535, allowing
 * leading zeros and one leading plus sign, and returns the default 3123 for anything else,
 * including an unset or empty variable.
 */
#include "server/server.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

TEST(ResolvePort, ReadsPortOrFallsBackToTheDefault) {
  struct Case {
    std::optional<std::string> value;  // nothing: PORT unset
    std::uint16_t port;
  };
  // Any sign other than one plus (even "-0"), any space, hex, exponent, trailing character or
  // value above 65535 gives the fallback, never a partly parsed number.
  const Case cases[] = {
      {std::nullopt, 3123},
      {"\xff\x38\x30", 3123},  // not UTF-8: not convertible to text
      {"8\xc3\x28", 3123},
      {"", 3123},
      {"8080", 8080},
      {"+8080", 8080},
      {"0", 0},
      {"0000080", 80},
      {"65535", 65535},
      {"65536", 3123},
      {"99999", 3123},
      {"99999999999999999999999", 3123},
      {"-0", 3123},
      {"-80", 3123},
      {"+", 3123},
      {"-", 3123},
      {"++80", 3123},
      {" 8080", 3123},
      {"8080 ", 3123},
      {"80 80", 3123},
      {"0x50", 3123},
      {"80a", 3123},
      {"1e3", 3123},
      {"\xd9\xa8", 3123},  // a digit, but not an ASCII one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : "unset");
    if (c.value) ::setenv("PORT", c.value->c_str(), 1);
    else ::unsetenv("PORT");
    EXPECT_EQ(tavro::resolve_port(), c.port);
  }
  ::unsetenv("PORT");
}

}  // namespace
