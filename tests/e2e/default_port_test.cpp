// The default port 3123: taken whenever PORT does not name a port, and the
// port of the Back link as the sibling pages were first published.
//
// These tests need 3123 itself. CTest runs them one at a time; when some
// other program holds the port on this machine they are skipped, never
// failed.

#include "e2e.hpp"
#include "harness/page.hpp"

#include <optional>

namespace {

using namespace e2e;
using harness::ProcessOptions;
using harness::TempInstall;

constexpr std::uint16_t DEFAULT_PORT = 3123;

bool is_default_start_line(std::string_view line) { return line == "Server started at port 3123"; }

// Starts the executable with these PORT settings and waits for the start
// line; nullopt (after marking the test skipped) when 3123 turned out to be
// taken by someone else.
std::unique_ptr<harness::Process> start_on_default_port(const TempInstall& in,
                                                        std::optional<std::string> port_value) {
  auto p = harness::start(in, ProcessOptions{.env = {{"PORT", std::move(port_value)}}});
  const auto deadline = harness::Clock::now() + harness::DEFAULT_TIMEOUT;
  while (harness::Clock::now() < deadline) {
    if (p->wait_for_line(Stream::out, is_default_start_line, std::chrono::milliseconds(50))) {
      return p;
    }
    if (p->text(Stream::err).find("aborting due to socket bind error") != std::string::npos) {
      return nullptr;
    }
  }
  ADD_FAILURE() << "no start line for port 3123\n" << p->transcript();
  return nullptr;
}

TEST(DefaultPort, PortValuesThatNameNoPortFallBackTo3123) {
  if (!harness::port_is_free(DEFAULT_PORT)) GTEST_SKIP() << "port 3123 is in use on this machine";
  TempInstall in;
  in.write("assets/tavro_build/index.html", "tavro index");
  const std::optional<std::string> values[] = {
      std::nullopt, "", "65536", "99999", "100000", "-0", "-80", "+", "-", "++80", "+-80",
      " 8080", "8080 ", "80 80", "\t8080", "8080\n", "0x50", "80a", "1e3", "8080.0", "٨٠",
      std::string("\xff" "80"),  // not UTF-8
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v ? "PORT='" + *v + "'" : "PORT unset");
    auto p = start_on_default_port(in, v);
    if (!p) {
      if (!HasFailure()) GTEST_SKIP() << "port 3123 was taken meanwhile";
      return;
    }
    EXPECT_EQ(harness::get(DEFAULT_PORT, "/").body, "tavro index");
    EXPECT_EQ(p->count_lines(Stream::out, harness::is_start_line), 1u) << p->transcript();
  }
}

TEST(DefaultPort, TheBackLinkAt3123IsThePublishedText) {
  if (!harness::port_is_free(DEFAULT_PORT)) GTEST_SKIP() << "port 3123 is in use on this machine";
  const std::string link = back_link(DEFAULT_PORT);
  ASSERT_EQ(link.size(), 367u);
  TempInstall in;
  in.write("assets/cobaltrine_build/index.html", "<html><head></head><body></body></html>");
  in.write("assets/vexarunes_build/index.html", "<body><head>");
  auto p = start_on_default_port(in, std::nullopt);
  if (!p) {
    if (!HasFailure()) GTEST_SKIP() << "port 3123 was taken meanwhile";
    return;
  }
  const std::string script(HISTORY_RESET_SCRIPT);
  EXPECT_EQ(harness::get(DEFAULT_PORT, "/cobaltrine").body,
            "<html><head>" + script + "</head><body>" + link + "</body></html>");
  EXPECT_EQ(harness::get(DEFAULT_PORT, "/vexarunes").body, "<body>" + link + "<head>" + script);
}

TEST(DefaultPort, TheWindowLoadsTheServerAt3123WhenPortNamesNone) {
  if (!harness::port_is_free(DEFAULT_PORT)) GTEST_SKIP() << "port 3123 is in use on this machine";
  TempInstall in;
  in.write("assets/tavro_build/index.html",
           std::string("<!doctype html><html><head><script>") + std::string(harness::REPORT_SCRIPT) +
               "report('href', location.href);</script></head><body></body></html>");
  const std::optional<std::string> values[] = {std::nullopt, "80a"};
  for (const auto& value : values) {
    SCOPED_TRACE(value ? "PORT='" + *value + "'" : "PORT unset");
    auto p = start_on_default_port(in, value);
    if (!p) {
      if (!HasFailure()) GTEST_SKIP() << "port 3123 was taken meanwhile";
      return;
    }
    EXPECT_EQ(harness::wait_report(*p, "href"), "http://localhost:3123/") << p->transcript();
  }
}

}  // namespace
