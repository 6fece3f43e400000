#pragma once
// What the black-box tests share: the texts the launcher must produce and
// checks that every response has to pass.

#include "harness/install.hpp"
#include "harness/net.hpp"
#include "harness/process.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace e2e {

using harness::Response;
using harness::Stream;

inline constexpr std::string_view HTML = "text/html; charset=utf-8";

// The script put right after the first "<head>" of a sibling start page.
inline constexpr std::string_view HISTORY_RESET_SCRIPT =
    R"(<script>history.replaceState(null, "", "/");</script>)";

// The Back link put right after the first "<body>", pointing at the
// launcher's own port.
inline std::string back_link(std::uint16_t port) {
  return R"(<a href="http://localhost:)" + std::to_string(port) +
         R"(/#/kitSelection" onclick="window.location.href=this.href;window.location.reload();return false;" style="position:fixed;bottom:5%;left:2.5%;width:60px;height:60px;transform:translate(-2.5%,4%);z-index:2147483647;cursor:pointer;display:block;"><img src="/static/media/back@2x.1f99fb66.png" alt="Back" style="width:100%;height:100%;" /></a>)";
}

// Every answer of the server, whatever produced it, carries these.
inline void expect_security_headers(const Response& r) {
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(r.header("Permissions-Policy"), "interest-cohort=()");
  EXPECT_EQ(r.header_count("X-Content-Type-Options"), 1u);
  EXPECT_EQ(r.header_count("X-Frame-Options"), 1u);
  EXPECT_EQ(r.header_count("Permissions-Policy"), 1u);
}

// Status and body for failure messages, the body cut short.
inline std::string describe(const Response& r) {
  std::string s = std::to_string(r.status) + " " + r.reason + ", " +
                  std::to_string(r.body.size()) + " bytes: ";
  s += r.body.substr(0, 200);
  return s;
}

// One GET and what it must answer; no body means the body is not checked.
struct Expected {
  const char* target;
  int status;
  std::optional<std::string> body;
};

// Requests each target on a fresh connection and checks status, body, the
// security headers, and that nothing is redirected.
inline void expect_answers(std::uint16_t port, std::span<const Expected> cases) {
  for (const Expected& c : cases) {
    SCOPED_TRACE(c.target);
    const auto r = harness::get(port, c.target);
    EXPECT_EQ(r.status, c.status) << describe(r);
    if (c.body) {
      EXPECT_EQ(r.body, *c.body);
    }
    EXPECT_FALSE(r.header("Location")) << "no redirect expected";
    expect_security_headers(r);
  }
}

inline bool is_io_error_warning(std::string_view line) {
  return line.find("I/O Error: ") != std::string_view::npos;
}

}  // namespace e2e
