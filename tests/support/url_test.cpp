/*
 * Drives parse_url through case tables. Accepted inputs must be normalised: scheme and host
 * lowercased, the scheme's own default port dropped, leading zeros stripped from the port, and "/"
 * added to an empty http or https path. They must also read back to the same text. Refused inputs
 * must yield one UrlErrorKind whose description is the kind's name. Further tests cover origin
 * text, the port with its scheme default filled in, equality on normalised form, and the query and
 * fragment accessors.
 */
#include "support/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using support::parse_url;
using support::UrlErrorKind;

// One row of the normalisation table. An empty port means the normalised URL carries none, either
// because none was written or because the default was dropped.
struct Normalised {
  const char* input;
  const char* text;
  const char* scheme;
  const char* host;
  std::optional<std::uint16_t> port;
  const char* path;
};

TEST(Url, ParsesAndNormalises) {
  const Normalised cases[] = {
      {"http://localhost:3123/", "http://localhost:3123/", "http", "localhost", 3123, "/"},
      {"http://localhost:3123", "http://localhost:3123/", "http", "localhost", 3123, "/"},
      {"http://localhost:80", "http://localhost/", "http", "localhost", std::nullopt, "/"},
      {"http://localhost:80/a", "http://localhost/a", "http", "localhost", std::nullopt, "/a"},
      {"https://example.org:443", "https://example.org/", "https", "example.org", std::nullopt,
       "/"},
      // Only the scheme's own default port goes.
      {"https://example.org:80/", "https://example.org:80/", "https", "example.org", 80, "/"},
      {"http://example.org:443/", "http://example.org:443/", "http", "example.org", 443, "/"},
      {"HTTP://LocalHost:3123", "http://localhost:3123/", "http", "localhost", 3123, "/"},
      {"http://localhost:03123/", "http://localhost:3123/", "http", "localhost", 3123, "/"},
      {"http://localhost:/x", "http://localhost/x", "http", "localhost", std::nullopt, "/x"},
      {"http://localhost:0/", "http://localhost:0/", "http", "localhost", 0, "/"},
      {"http://localhost:65535/", "http://localhost:65535/", "http", "localhost", 65535, "/"},
      {"http://127.0.0.1:8080/p?q=1#f", "http://127.0.0.1:8080/p?q=1#f", "http", "127.0.0.1", 8080,
       "/p"},
      {"http://[::1]:3000", "http://[::1]:3000/", "http", "[::1]", 3000, "/"},
      // Other schemes keep their path as written.
      {"file:///tmp/x", "file:///tmp/x", "file", "", std::nullopt, "/tmp/x"},
      {"mailto:someone@example.org", "mailto:someone@example.org", "mailto", "", std::nullopt,
       "someone@example.org"},
      {"custom://host", "custom://host", "custom", "host", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    // ASSERT stops before url-> would read an error; the description shows why parsing failed.
    ASSERT_TRUE(url.has_value()) << support::describe_url_error(url.error());
    EXPECT_EQ(url->str(), c.text);
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
    // Normalised text reads back to itself.
    auto again = parse_url(url->str());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->str(), url->str());
  }
}

TEST(Url, RefusesWithTheKindOfError) {
  struct Case {
    const char* input;
    UrlErrorKind kind;
    const char* name;
  };
  // A URL without a scheme, including the scheme-relative "//localhost:3123/", needs a base and is
  // refused. A leading space is not trimmed but is a syntax error. A port with letters counts as a
  // port error, not a syntax error.
  const Case cases[] = {
      {"", UrlErrorKind::EmptyInput, "EmptyInput"},
      {"/index.html", UrlErrorKind::RelativeWithoutBase, "RelativeWithoutBase"},
      {"localhost", UrlErrorKind::RelativeWithoutBase, "RelativeWithoutBase"},
      {"//localhost:3123/", UrlErrorKind::RelativeWithoutBase, "RelativeWithoutBase"},
      {"http://", UrlErrorKind::EmptyHost, "EmptyHost"},
      {"http:/path", UrlErrorKind::EmptyHost, "EmptyHost"},
      {"https://:443/", UrlErrorKind::EmptyHost, "EmptyHost"},
      {"http://localhost:65536/", UrlErrorKind::InvalidPort, "InvalidPort"},
      {"http://localhost:99999999999999999999/", UrlErrorKind::InvalidPort, "InvalidPort"},
      {"http://local host/", UrlErrorKind::InvalidSyntax, "InvalidSyntax"},
      {"http://localhost:12ab/", UrlErrorKind::InvalidPort, "InvalidPort"},
      {" http://localhost/", UrlErrorKind::InvalidSyntax, "InvalidSyntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    // On an unexpected success the normalised text shows what was accepted.
    ASSERT_FALSE(url.has_value()) << url->str();
    EXPECT_EQ(url.error().kind, c.kind);
    EXPECT_EQ(support::describe_url_error(url.error()), c.name);
  }
}

TEST(Url, OriginAndDefaultPort) {
  struct Case {
    const char* input;
    const char* origin;
    std::optional<std::uint16_t> port_or_default;
  };
  // A file URL has the origin "null" and no default port, so port_or_default is empty.
  const Case cases[] = {
      {"http://localhost:3123/a/b?c", "http://localhost:3123", 3123},
      {"http://localhost/", "http://localhost", 80},
      {"https://deskview.localhost/index.html", "https://deskview.localhost", 443},
      {"file:///x", "null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->origin(), c.origin);
    EXPECT_EQ(url->port_or_default(), c.port_or_default);
  }
}

TEST(Url, EqualityFollowsNormalisation) {
  // An uppercase host with an explicit default port equals the lowercase URL without a port.
  EXPECT_EQ(*parse_url("http://LOCALHOST:80"), *parse_url("http://localhost/"));
  EXPECT_FALSE(*parse_url("http://localhost:3123/") == *parse_url("http://localhost:3124/"));
  auto with_query = parse_url("http://h/p?x#y");
  ASSERT_TRUE(with_query.has_value());
  // The query and fragment come back without their "?" and "#".
  EXPECT_EQ(with_query->query(), "x");
  EXPECT_EQ(with_query->fragment(), "y");
  // With no "?" at all, query() gives nullopt rather than an empty string.
  EXPECT_EQ(parse_url("http://h/p")->query(), std::nullopt);
}

}  // namespace
