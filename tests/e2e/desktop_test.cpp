// The launcher as a desktop application, under a real (virtual) X display:
// the one window, what it shows, the flag every page finds, the window that
// still opens when the server never answers, fatal start-up errors and the
// end of the process when the window is closed.

#include "e2e.hpp"
#include "harness/display.hpp"
#include "harness/page.hpp"
#include "harness/window.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

namespace {

using namespace e2e;
using harness::Clock;
using harness::ProcessOptions;
using harness::Rgb;
using harness::TempDir;
using harness::TempInstall;
using harness::TopLevelWindow;
using namespace std::chrono_literals;

constexpr std::string_view TITLE = "Tavro";
constexpr int EXIT_FATAL = 101;
constexpr int WIDTH = 1200;
constexpr int HEIGHT = 800;

// Two solid halves: a view that shows the page at the window's size has the
// first colour above its middle and the second below it.
constexpr Rgb TOP_COLOUR{230, 80, 20};
constexpr Rgb BOTTOM_COLOUR{20, 90, 200};
constexpr int COLOUR_TOLERANCE = 6;

// Its first script reports what the flag looked like before anything else
// of the page ran, and the address the window loaded.
std::string main_page() {
  return fmt::format(R"HTML(<!doctype html>
<html><head><title>tavro fixture</title>
<script>{}
  var flag = window.__IS_TAVRO_DESKTOP__;
  report('flag', typeof flag + ':' + String(flag));
  report('href', location.href);
</script>
<style>
  html, body {{ margin: 0; height: 100%; overflow: hidden; }}
  #top {{ position: fixed; left: 0; top: 0; width: 100vw; height: 50vh; background: {}; }}
  #bottom {{ position: fixed; left: 0; top: 50vh; width: 100vw; height: 50vh; background: {}; }}
</style></head>
<body><div id="top"></div><div id="bottom"></div></body></html>
)HTML",
                     harness::REPORT_SCRIPT, harness::describe(TOP_COLOUR),
                     harness::describe(BOTTOM_COLOUR));
}

bool titled(const TopLevelWindow& w) { return w.title == TITLE; }

std::vector<TopLevelWindow> tavro_windows(const std::string& display, bool viewable_only) {
  auto all = viewable_only ? harness::viewable_windows(display)
                           : harness::top_level_windows(display);
  std::erase_if(all, [](const TopLevelWindow& w) { return !titled(w); });
  return all;
}

// Polls until a viewable window titled "Tavro" exists; then all of them.
std::vector<TopLevelWindow> wait_for_window(const std::string& display,
                                            harness::Duration timeout = harness::PAGE_TIMEOUT) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto found = tavro_windows(display, true);
    if (!found.empty() || Clock::now() >= deadline) return found;
    std::this_thread::sleep_for(100ms);
  }
}

// The points sampled, as fractions of the window's size, with the colour
// each must show.
struct Sample {
  double x, y;
  Rgb colour;
};

std::vector<Sample> samples() {
  std::vector<Sample> out;
  for (double x : {0.02, 0.25, 0.5, 0.75, 0.98}) {
    for (double y : {0.05, 0.3, 0.45}) out.push_back({x, y, TOP_COLOUR});
    for (double y : {0.55, 0.7, 0.95}) out.push_back({x, y, BOTTOM_COLOUR});
  }
  return out;
}

// The first sample the capture gets wrong, described; empty when all match.
std::string mismatch(const harness::Capture& c) {
  for (const Sample& s : samples()) {
    const int x = static_cast<int>(s.x * (c.width - 1));
    const int y = static_cast<int>(s.y * (c.height - 1));
    const Rgb got = c.at(x, y);
    if (!got.near(s.colour, COLOUR_TOLERANCE)) {
      return fmt::format("at ({}, {}) {} instead of {}", x, y, harness::describe(got),
                         harness::describe(s.colour));
    }
  }
  return {};
}

std::size_t index_of(const std::vector<std::string>& lines,
                     const std::function<bool(std::string_view)>& pred) {
  const auto at = std::find_if(lines.begin(), lines.end(),
                               [&](const std::string& l) { return pred(l); });
  return static_cast<std::size_t>(at - lines.begin());
}

bool is_first_page_request(std::string_view line) { return line.starts_with("GET / =>"); }

ProcessOptions with_web_data(const TempDir& root, ProcessOptions o = {}) {
  for (auto& e : harness::private_web_data(root.path() / "home")) o.env.push_back(std::move(e));
  return o;
}

TEST(Desktop, OneWindowShowsTheMainAppFromThePortInUseAndClosingItEndsTheProcess) {
  TempInstall in;
  in.write("assets/tavro_build/index.html", main_page());
  // Started from a folder with assets of its own, which must not be used.
  TempDir elsewhere;
  elsewhere.write("assets/tavro_build/index.html",
                  "<script>fetch('/report/decoy/working-directory');</script>");
  const std::string display = harness::ensure_display();

  auto server = harness::start_server(in, with_web_data(in, ProcessOptions{.cwd = elsewhere.path()}));
  auto& p = *server.process;

  // The window loads the server at the port from PORT, through the
  // loopback name, and its first script sees the flag as the boolean true.
  const auto href = harness::wait_report(p, "href");
  ASSERT_TRUE(href) << "the page never reported\n" << p.transcript();
  EXPECT_EQ(*href, fmt::format("http://localhost:{}/", server.port));
  const auto flag = harness::wait_report(p, "flag");
  ASSERT_TRUE(flag) << p.transcript();
  EXPECT_EQ(*flag, "boolean:true");
  EXPECT_TRUE(harness::reports(p, "decoy").empty()) << p.transcript();

  // The window's first request came after the server had started.
  const auto lines = p.lines(Stream::out);
  const auto started = index_of(lines, harness::is_start_line);
  const auto first_page = index_of(lines, is_first_page_request);
  ASSERT_LT(started, lines.size()) << p.transcript();
  ASSERT_LT(first_page, lines.size()) << p.transcript();
  EXPECT_LT(started, first_page) << p.transcript();

  // Exactly one window, titled "Tavro", 1200 by 800, and nothing else on
  // screen.
  auto windows = wait_for_window(display);
  ASSERT_EQ(windows.size(), 1u) << harness::describe(harness::top_level_windows(display));
  EXPECT_EQ(harness::viewable_windows(display).size(), 1u)
      << harness::describe(harness::viewable_windows(display));
  EXPECT_EQ(tavro_windows(display, false).size(), 1u)
      << harness::describe(harness::top_level_windows(display));
  const TopLevelWindow window = windows.front();
  EXPECT_EQ(window.width, WIDTH);
  EXPECT_EQ(window.height, HEIGHT);

  // The window shows the page, not a blank view. Painting may trail the
  // page's first script a little.
  std::optional<harness::Capture> shot;
  std::string wrong = "no capture";
  const auto deadline = Clock::now() + harness::PAGE_TIMEOUT;
  while (!wrong.empty() && Clock::now() < deadline) {
    shot = harness::capture_window(display, window.id);
    wrong = shot ? mismatch(*shot) : "no capture";
    if (!wrong.empty()) std::this_thread::sleep_for(200ms);
  }
  if (const char* path = std::getenv("TAVRO_TEST_SCREENSHOT"); path != nullptr && shot) {
    shot->save_ppm(path);
  }
  EXPECT_EQ(wrong, "") << "the window does not show the page";
  ASSERT_TRUE(p.running());

  harness::request_close(display, window.id);
  const auto code = p.wait_exit(60s);
  ASSERT_TRUE(code.has_value()) << "closing the window did not end the process\n" << p.transcript();
  EXPECT_EQ(*code, 0) << p.transcript();
  EXPECT_EQ(p.text(Stream::err).find("Failed to open main window"), std::string::npos)
      << p.transcript();
  EXPECT_EQ(p.text(Stream::err).find("did not become ready"), std::string::npos) << p.transcript();
}

TEST(Desktop, EveryPageTheWindowLoadsFindsTheFlagBeforeItsOwnScripts) {
  // Each page reports the flag from its first script, then moves on to the
  // next: a plain file, a named route, a rewritten sibling start page, a
  // folder's index and a frame inside it.
  struct Page {
    const char* file;  // below assets/
    const char* name;
    const char* next;  // empty for the last
  };
  const Page pages[] = {
      {"tavro_build/index.html", "main", "/scripting"},
      {"micropython_build/index.html", "scripting", "/cobaltrine"},
      {"cobaltrine_build/index.html", "cobaltrine", "/docs"},
      {"tavro_build/docs/index.html", "docs", ""},
  };
  TempInstall in;
  for (const Page& page : pages) {
    std::string html = "<!doctype html>\n<html><head><script>" +
                       std::string(harness::REPORT_SCRIPT) + "\nvar flag = window.__IS_TAVRO_DESKTOP__;" +
                       "\nreport('flag-" + page.name + "', typeof flag + ':' + String(flag))";
    if (*page.next != '\0') html += std::string(".then(function () { location.href = '") + page.next + "'; })";
    html += ";\n</script></head>\n<body>" + std::string(page.name);
    // The last page holds a frame: a document inside a page finds the flag
    // as well as the page itself.
    if (*page.next == '\0') html += "<iframe src=\"/framed.html\"></iframe>";
    html += "</body></html>\n";
    in.write(std::string("assets/") + page.file, html);
  }
  in.write("assets/tavro_build/framed.html",
           "<!doctype html>\n<html><head><script>" + std::string(harness::REPORT_SCRIPT) +
               "\nvar flag = window.__IS_TAVRO_DESKTOP__;"
               "\nreport('frame-nested', String(window.top !== window));"
               "\nreport('flag-frame', typeof flag + ':' + String(flag));"
               "\n</script></head><body>frame</body></html>\n");
  auto server = harness::start_server(in, with_web_data(in));
  for (const Page& page : pages) {
    SCOPED_TRACE(page.name);
    const auto flag = harness::wait_report(*server.process, std::string("flag-") + page.name);
    ASSERT_TRUE(flag) << server.process->transcript();
    EXPECT_EQ(*flag, "boolean:true");
  }
  const auto flag = harness::wait_report(*server.process, "flag-frame");
  ASSERT_TRUE(flag) << "the frame never reported\n" << server.process->transcript();
  EXPECT_EQ(*flag, "boolean:true");
  EXPECT_EQ(harness::wait_report(*server.process, "frame-nested"), "true");
}

TEST(Desktop, WhenTheServerNeverAnswersTheWindowOpensOnlyAfterTheWaitRunsOut) {
  TempInstall in;
  in.write("assets/tavro_build/index.html", main_page());
  in.remove("assets/scratch_build");
  const std::string display = harness::ensure_display();
  // Nothing else can start listening there while the test runs, so the
  // probe cannot succeed early.
  const harness::PortReservation reserved;
  const auto port = reserved.port();
  const std::string timeout_line =
      fmt::format("Server on port {} did not become ready within 30s", port);

  const auto started = Clock::now();
  auto p = harness::start(in, with_web_data(in, ProcessOptions{.env = {{"PORT", std::to_string(port)}}}));

  // The server task's own failure.
  ASSERT_TRUE(p->wait_for_text(Stream::err, "invalid directory: refusing to continue"))
      << p->transcript();
  EXPECT_TRUE(p->wait_for_text(Stream::out, "Aborting early to prevent inevitable handler error."))
      << p->transcript();
  const std::string named = (std::filesystem::canonical(in.path()) / "assets" / "scratch_build").string();
  EXPECT_NE(p->text(Stream::out).find(named), std::string::npos) << p->transcript();

  // Until the time-out line, no window at all. A window is looked for
  // first and the line after, so a window found is an error only when the
  // line was not written before it.
  bool timed_out = false;
  while (!timed_out && Clock::now() - started < 120s) {
    const bool window = !tavro_windows(display, false).empty();
    timed_out = p->text(Stream::err).find(timeout_line) != std::string::npos;
    ASSERT_TRUE(!window || timed_out) << "a window before the wait ran out\n" << p->transcript();
    if (!timed_out) std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(timed_out) << p->transcript();
  // The deadline is 30 s after the task began, which is after this test
  // started the process.
  EXPECT_GE(Clock::now() - started, 30s);
  EXPECT_EQ(p->count_lines(Stream::err, [&](std::string_view l) { return l == timeout_line; }), 1u)
      << p->transcript();

  // Then the window opens all the same, on an address where nothing answers.
  const auto windows = wait_for_window(display);
  ASSERT_EQ(windows.size(), 1u) << harness::describe(harness::top_level_windows(display));
  EXPECT_EQ(windows.front().width, WIDTH);
  EXPECT_EQ(windows.front().height, HEIGHT);
  EXPECT_EQ(p->count_lines(Stream::out, harness::is_start_line), 0u) << p->transcript();
  EXPECT_EQ(p->text(Stream::err).find("Failed to open main window"), std::string::npos)
      << p->transcript();
  EXPECT_TRUE(p->running());
}

TEST(Desktop, AWorkerCountThatIsNoPositiveNumberEndsTheStartWith101AndOneReport) {
  const std::string display = harness::ensure_display();
  for (const char* value : {"abc", "0", "-2", "", "4x", "+0"}) {
    SCOPED_TRACE(std::string("TAVRO_WORKER_THREADS='") + value + "'");
    TempInstall in;
    in.write("assets/tavro_build/index.html", main_page());
    auto p = harness::start(
        in, with_web_data(in, ProcessOptions{.env = {{"TAVRO_WORKER_THREADS", value},
                                                     {"PORT", std::to_string(harness::free_port())}}}));
    const auto code = p->wait_exit(60s);
    ASSERT_TRUE(code.has_value()) << p->transcript();
    EXPECT_EQ(*code, EXIT_FATAL) << p->transcript();

    const auto err = p->lines(Stream::err);
    const auto reports = std::count_if(err.begin(), err.end(), [](const std::string& l) {
      return l.starts_with("thread '");
    });
    EXPECT_EQ(reports, 1) << p->transcript();
    const auto naming = std::count_if(err.begin(), err.end(), [](const std::string& l) {
      return l.find("TAVRO_WORKER_THREADS") != std::string::npos;
    });
    EXPECT_EQ(naming, 1) << p->transcript();
    // Nothing started: no server, so no page and no window.
    EXPECT_EQ(p->text(Stream::out), "") << p->transcript();
    EXPECT_TRUE(tavro_windows(display, false).empty());
  }
}

}  // namespace
