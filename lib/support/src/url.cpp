#include "support/url.hpp"

#include "support/text.hpp"

#include <boost/url/parse.hpp>

#include <stdexcept>

namespace support {
namespace {

namespace urls = boost::urls;

struct SchemeInfo {
  std::string_view name;
  std::uint16_t default_port;
};

// The schemes whose URLs always have a host and a path, and whose default
// port is implied.
constexpr SchemeInfo SPECIAL_SCHEMES[] = {{"http", 80}, {"https", 443}};

const SchemeInfo* special_scheme(std::string_view scheme) {
  for (const auto& info : SPECIAL_SCHEMES) {
    if (info.name == scheme) return &info;
  }
  return nullptr;
}

}  // namespace

std::string_view describe_url_error(const UrlError& error) noexcept {
  switch (error.kind) {
    case UrlErrorKind::EmptyInput:
      return "EmptyInput";
    case UrlErrorKind::RelativeWithoutBase:
      return "RelativeWithoutBase";
    case UrlErrorKind::EmptyHost:
      return "EmptyHost";
    case UrlErrorKind::InvalidPort:
      return "InvalidPort";
    case UrlErrorKind::InvalidSyntax:
      return "InvalidSyntax";
  }
  return "InvalidSyntax";
}

void throw_exception_from_error(const UrlError& error, const boost::source_location&) {
  throw std::invalid_argument(std::string(describe_url_error(error)));
}

Result<Url, UrlError> Url::parse(std::string_view text) {
  if (text.empty()) return UrlError{UrlErrorKind::EmptyInput};
  auto parsed = urls::parse_uri(text);
  if (!parsed) {
    if (urls::parse_relative_ref(text)) {
      return UrlError{UrlErrorKind::RelativeWithoutBase};
    }
    return UrlError{UrlErrorKind::InvalidSyntax};
  }
  // Boost 1.81 ends a port at its last digit and takes what follows as
  // the path ("host:12ab/" reads as port 12, path "ab/"); after an
  // authority the path must begin with "/".
  if (parsed->has_authority() && !parsed->encoded_path().empty() &&
      parsed->encoded_path().front() != '/') {
    return UrlError{parsed->has_port() ? UrlErrorKind::InvalidPort : UrlErrorKind::InvalidSyntax};
  }
  urls::url url(*parsed);
  url.set_scheme(ascii_lowercase(url.scheme()));
  if (url.host_type() == urls::host_type::name) {
    url.set_encoded_host(ascii_lowercase(url.encoded_host()));
  }

  const SchemeInfo* special = special_scheme(url.scheme());
  if (special && (!url.has_authority() || url.encoded_host().empty())) {
    return UrlError{UrlErrorKind::EmptyHost};
  }
  if (url.has_port()) {
    if (url.port().empty()) {
      url.remove_port();  // "host:" names no port
    } else {
      // Boost's grammar admits any run of digits as a port.
      const auto port = parse_decimal(url.port(), 65535);
      if (!port) return UrlError{UrlErrorKind::InvalidPort};
      if (special && *port == special->default_port) {
        url.remove_port();
      } else {
        url.set_port_number(static_cast<std::uint16_t>(*port));  // drops leading zeros
      }
    }
  }
  // set_encoded_path("/") writes "/./" on an empty path; making the empty
  // path absolute gives the plain "/".
  if (special && url.encoded_path().empty()) url.set_path_absolute(true);
  return Url(std::move(url));
}

std::string_view Url::scheme() const noexcept { return url_.scheme(); }

std::string_view Url::host() const noexcept { return url_.encoded_host(); }

std::optional<std::uint16_t> Url::port() const noexcept {
  if (!url_.has_port()) return std::nullopt;
  return url_.port_number();
}

std::optional<std::uint16_t> Url::port_or_default() const noexcept {
  if (auto explicit_port = port()) return explicit_port;
  if (const SchemeInfo* special = special_scheme(scheme())) return special->default_port;
  return std::nullopt;
}

std::string_view Url::path() const noexcept { return url_.encoded_path(); }

std::optional<std::string_view> Url::query() const noexcept {
  if (!url_.has_query()) return std::nullopt;
  return std::string_view(url_.encoded_query());
}

std::optional<std::string_view> Url::fragment() const noexcept {
  if (!url_.has_fragment()) return std::nullopt;
  return std::string_view(url_.encoded_fragment());
}

std::string Url::origin() const {
  if (!special_scheme(scheme())) return "null";
  std::string out(scheme());
  out += "://";
  out += host();
  if (url_.has_port()) {
    out += ':';
    out += std::string_view(url_.port());
  }
  return out;
}

std::string_view Url::str() const noexcept { return url_.buffer(); }

}  // namespace support
