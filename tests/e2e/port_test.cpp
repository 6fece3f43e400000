// PORT values that name a port: the server says so in its start line and
// answers there.

#include "e2e.hpp"

#include <functional>

namespace {

using namespace e2e;
using harness::ProcessOptions;
using harness::TempInstall;

// Each case writes the same free port in a different form and hands that form to start_server as
// the PORT value, so a pass means the parser accepted it and the server announced and bound the
// plain number.
TEST(Port, AValidPortValueIsServedAndAnnounced) {
  TempInstall in;
  in.write("assets/tavro_build/index.html", "tavro index");
  struct Case {
    const char* what;
    // Maps the chosen port to the text placed in PORT; for port 8080 the fourth case sends
    // "+008080".
    std::function<std::string(std::uint16_t)> text;
  };
  const Case cases[] = {
      {"plain decimal", [](std::uint16_t p) { return std::to_string(p); }},
      {"a leading plus", [](std::uint16_t p) { return "+" + std::to_string(p); }},
      {"leading zeros", [](std::uint16_t p) { return "0000" + std::to_string(p); }},
      {"a plus and leading zeros", [](std::uint16_t p) { return "+00" + std::to_string(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // start_server waits for exactly "Server started at port <port>".
    auto server = harness::start_server(in, {}, c.text);
    EXPECT_EQ(harness::get(server.port, "/").body, "tavro index");
  }
}

TEST(Port, TheHighestPortIsValid) {
  // 65535 is the top of the 16-bit port range; the test skips rather than fails when another
  // program holds it, since the server could not bind there.
  if (!harness::port_is_free(65535)) GTEST_SKIP() << "port 65535 is in use on this machine";
  TempInstall in;
  in.write("assets/tavro_build/index.html", "tavro index");
  auto p = harness::start(in, ProcessOptions{.env = {{"PORT", "65535"}}});
  ASSERT_TRUE(p->wait_for_line(Stream::out, [](std::string_view l) {
    return l == "Server started at port 65535";
  })) << p->transcript();
  EXPECT_EQ(harness::get(65535, "/").body, "tavro index");
}

// With PORT 0 the start line must report 0 itself, not a port the system picks, so no request is
// sent; each spelling gets its own process on one shared install.
TEST(Port, PortZeroIsPassedOnUnchanged) {
  TempInstall in;
  for (const char* value : {"0", "+0", "00000"}) {
    SCOPED_TRACE(value);
    auto p = harness::start(in, ProcessOptions{.env = {{"PORT", value}}});
    EXPECT_TRUE(p->wait_for_line(Stream::out, [](std::string_view l) {
      return l == "Server started at port 0";
    })) << p->transcript();
  }
}

}  // namespace
