#pragma once
// Absolute URLs, normalised the way web pages see them.
//
// Parsing takes an absolute URL only (there is no base to resolve against)
// and normalises it so that two spellings of one address compare equal and
// print alike: scheme and host lower-cased, the empty path of an http(s)
// URL written as "/", and a scheme's default port dropped. So
// "http://localhost:3123" reads back as "http://localhost:3123/" and
// "HTTP://LocalHost:80" as "http://localhost/".

#include <boost/url/url.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace support {

enum class UrlErrorKind {
  EmptyInput,           // nothing to parse
  RelativeWithoutBase,  // no scheme: a relative reference, and there is no base
  EmptyHost,            // an http(s) URL without a host
  InvalidPort,          // a port that is not a number from 0 to 65535
  InvalidSyntax,        // anything else the grammar refuses
};

struct UrlError {
  UrlErrorKind kind;
};

// The name of the error's kind, e.g. "InvalidPort": the diagnostic form.
std::string_view describe_url_error(const UrlError& error) noexcept;

// What `value()` of a failed parse throws: std::invalid_argument carrying
// the diagnostic form.
[[noreturn]] void throw_exception_from_error(const UrlError& error,
                                             const boost::source_location& where);

class Url {
 public:
  // Parses and normalises an absolute URL.
  static Result<Url, UrlError> parse(std::string_view text);

  std::string_view scheme() const noexcept;
  // The host as written (lower-cased for a registered name); empty when
  // the URL has no authority.
  std::string_view host() const noexcept;
  // The explicit port; absent when none was given or it was the scheme's
  // default.
  std::optional<std::uint16_t> port() const noexcept;
  // The scheme's default port when no explicit one is present.
  std::optional<std::uint16_t> port_or_default() const noexcept;
  std::string_view path() const noexcept;
  std::optional<std::string_view> query() const noexcept;
  std::optional<std::string_view> fragment() const noexcept;
  // "scheme://host[:port]" for URLs with a host; "null" otherwise (an
  // opaque origin).
  std::string origin() const;

  // The whole normalised URL.
  std::string_view str() const noexcept;

  friend bool operator==(const Url& a, const Url& b) noexcept { return a.str() == b.str(); }

 private:
  explicit Url(boost::urls::url url) : url_(std::move(url)) {}
  boost::urls::url url_;
};

// Free-function form of Url::parse.
inline Result<Url, UrlError> parse_url(std::string_view text) { return Url::parse(text); }

}  // namespace support
