/*
 * Exercises small support helpers, one test each: bounded decimal parsing, ASCII-only case
 * folding, UTF-8 validation and stepwise decoding, map replacement that returns the old value, a
 * map holding one value per type, whole-buffer writes to a descriptor, and Result values whose
 * unchecked value() throws the parse diagnostic. Each test builds its own pipes, maps or tables.
 * The write tests use raw POSIX pipes, and one ignores SIGPIPE for the rest of the process so a
 * vanished reader shows up as a failed write.
 */
#include "support/glob.hpp"
#include "support/io.hpp"
#include "support/maps.hpp"
#include "support/result.hpp"
#include "support/semver.hpp"
#include "support/text.hpp"
#include "support/type_map.hpp"
#include "support/type_name.hpp"
#include "support/url.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <chrono>
#include <string>
#include <thread>

namespace {

TEST(Decimal, DigitsOnlyWithinTheBound) {
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> want;
  };
  // The rules are: only ASCII digits, with no sign or space, and leading zeros allowed ("007"
  // gives 7). The bound is inclusive, so "65535" passes at max 65535 and "65536" fails. Text
  // longer than any uint64_t must be refused, not wrapped.
  const Case cases[] = {
      {"0", 10, 0},
      {"007", 10, 7},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"99999999999999999999999", UINT64_MAX, std::nullopt},
      {"", 10, std::nullopt},
      {"+1", 10, std::nullopt},
      {"-1", 10, std::nullopt},
      {" 1", 10, std::nullopt},
      {"1 ", 10, std::nullopt},
      {"1a", 10, std::nullopt},
      {"\xd9\xa1", 10, std::nullopt},  // an Arabic-Indic digit is no ASCII digit
  };
  for (const Case& c : cases) {
    // The text is quoted so empty or space-padded inputs stay visible in a failure.
    EXPECT_EQ(support::parse_decimal(c.text, c.max), c.want) << '"' << c.text << '"';
  }
}

TEST(AsciiCase, OnlyAsciiLettersFold) {
  // Only A to Z change; the multi-byte Ä and Ö pass through untouched.
  EXPECT_EQ(support::ascii_lowercase("HeLLo-ÄÖ.JS"), "hello-ÄÖ.js");
  EXPECT_TRUE(support::iequals_ascii("Chunked", "chunKED"));
  // The trailing space makes the lengths differ, so no folding can make them equal.
  EXPECT_FALSE(support::iequals_ascii("chunked", "chunked "));
  EXPECT_FALSE(support::iequals_ascii("Ä", "ä"));  // not ASCII: bytes must match
  EXPECT_FALSE(support::iequals_ascii("[", "{"));  // '[' + 32 is '{', but neither is a letter
}

TEST(Utf8, WellFormedTextOnly) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},                   // é
      {"\xe2\x82\xac", true},               // €
      {"\xf0\x9f\x98\x80", true},           // an emoji
      {"\xf4\x8f\xbf\xbf", true},           // U+10FFFF
      {"\xc0\xaf", false},                  // overlong "/"
      {"\xe0\x80\xaf", false},              // overlong "/"
      {"\xed\xa0\x80", false},              // a surrogate
      {"\xf4\x90\x80\x80", false},          // above U+10FFFF
      {"\xc3", false},                      // cut short
      {"\x80", false},                      // a lone continuation byte
      {"\xff", false},
      {std::string("a\0b", 3), true},       // NUL is a character
  };
  for (const Case& c : cases) EXPECT_EQ(support::is_valid_utf8(c.text), c.valid) << c.text;

  const std::string mixed = "a\xc3\xa9\xff!";
  // pos is a shared cursor. Each decode_utf8 call reads one character at pos and moves pos past
  // it, so these calls must run in this order.
  std::size_t pos = 0;
  EXPECT_EQ(support::decode_utf8(mixed, pos), U'a');
  EXPECT_EQ(support::decode_utf8(mixed, pos), U'\u00e9');
  // After "a" (one byte) and "é" (two bytes), pos is 3 and points at 0xFF. Decoding that byte
  // fails, and the cursor still advances, so the next call reaches "!".
  EXPECT_EQ(support::decode_utf8(mixed, pos), std::nullopt);
  EXPECT_EQ(pos, 4u);  // a bad byte is stepped over alone
  EXPECT_EQ(support::decode_utf8(mixed, pos), U'!');
}

TEST(InsertOrReplace, GivesBackWhatItReplaced) {
  std::map<std::string, std::string> map;
  // The key is new, so nothing is returned; the second call hands back "one", the value it
  // overwrote.
  EXPECT_EQ(support::insert_or_replace(map, std::string("k"), std::string("one")), std::nullopt);
  EXPECT_EQ(support::insert_or_replace(map, std::string("k"), std::string("two")), "one");
  EXPECT_EQ(map.at("k"), "two");
}

struct Marker {
  int n;
};

TEST(TypeMap, OneValuePerTypeAndTheFirstStays) {
  support::TypeMap map;
  EXPECT_EQ(map.get<Marker>(), nullptr);
  EXPECT_TRUE(map.add(Marker{1}));
  // A second value of the same type is refused and does not overwrite the first, as the check
  // below confirms.
  EXPECT_FALSE(map.add(Marker{2}));
  ASSERT_NE(map.get<Marker>(), nullptr);
  EXPECT_EQ(map.get<Marker>()->n, 1);
  EXPECT_TRUE(map.contains(typeid(Marker)));
  EXPECT_FALSE(map.contains(typeid(int)));
  // The expected text includes the anonymous namespace Marker is declared in.
  EXPECT_EQ(support::type_name<Marker>(), "{anonymous}::Marker");
}

TEST(WriteAll, WritesEverythingOrSaysItCouldNot) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  EXPECT_TRUE(support::write_all(fds[1], "hello"));
  char buf[8] = {};
  // buf starts zeroed and holds 8 bytes, so after reading 5 the string is terminated for
  // EXPECT_STREQ.
  ASSERT_EQ(::read(fds[0], buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "hello");
  ::close(fds[0]);
  // With the read end closed, a write raises SIGPIPE, which would end the test binary. Ignoring it
  // makes the write fail with EPIPE instead, so write_all can report false.
  signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(support::write_all(fds[1], "nobody reads"));
  ::close(fds[1]);
}

TEST(WriteAll, WaitsOnADescriptorLeftNonBlockingInsteadOfDroppingTheRest) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  // More than a pipe holds, so the write meets EAGAIN until the reader
  // catches up.
  const std::string text(1 << 20, 'x');
  std::size_t got = 0;
  // got is read only after join, so the reader's updates are not raced. The reader spins on the
  // non-blocking end, sleeping 1 ms when no data is ready, and stops at end of file.
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) got += static_cast<std::size_t>(n);
      else if (n == 0) return;
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // write_all must keep retrying on EAGAIN until all 1 MiB has gone, rather than returning after a
  // partial write.
  EXPECT_TRUE(support::write_all(fds[1], text));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, text.size());
}

support::Result<int> half(int n) {
  // An odd n becomes an error code, an even n a value; Result converts from either.
  if (n % 2) return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
  return n / 2;
}

TEST(Result, AValueOrTheErrorInItsPlace) {
  const auto ok = half(4);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 2);
  const auto bad = half(3);
  ASSERT_FALSE(bad);
  // The error_code is compared against the errc enumerator through Boost's error-condition
  // equivalence.
  EXPECT_EQ(bad.error(), boost::system::errc::invalid_argument);
}

// Reading the value of a failed parse without checking must not hand back
// a made-up value: it throws, saying what was wrong.
TEST(Result, TheValueOfAFailedParseThrowsItsDiagnostic) {
  struct Case {
    const char* name;
    std::function<void()> read_value;
    std::string diagnostic;
  };
  const Case cases[] = {
      {"url", [] { (void)support::parse_url("http://localhost:65536/").value(); }, "InvalidPort"},
      {"version", [] { (void)support::parse_version("1.02.3").value(); },
       "invalid leading zero in minor version number"},
      {"glob", [] { (void)support::compile_glob_pattern("[a").value(); },
       "error at position 0: unclosed character class"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Each lambda calls value() on a failed parse; reaching the next line means nothing was
      // thrown.
      c.read_value();
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      // The exception text must equal the diagnostic exactly. For a URL that is the error kind's
      // name; for a version or glob it is the parser's message, and the glob message includes the
      // position.
      EXPECT_EQ(e.what(), c.diagnostic);
    }
  }
  // On a successful parse, value() must return normally.
  EXPECT_NO_THROW((void)support::parse_url("http://localhost/").value());
}

}  // namespace
