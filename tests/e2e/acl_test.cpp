// Command calls from the pages the window shows. Every page comes from the
// local web server, which is not the shell's own origin, so the shell
// refuses every call, module and application commands alike, although the
// window is "main"; and nothing that was refused runs.

#include "e2e.hpp"
#include "harness/display.hpp"
#include "harness/page.hpp"
#include "harness/window.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace {

using namespace e2e;
using harness::ProcessOptions;
using harness::TempInstall;
using namespace std::chrono_literals;

struct Call {
  const char* key;      // the report's key, after the page's name
  const char* command;  // as the page sends it
  const char* args;     // a JavaScript expression
};

const Call CALLS[] = {
    {"title", "plugin:window|title", "undefined"},
    {"title-of-main", "plugin:window|title", "{ label: 'main' }"},
    {"greet", "greet", "undefined"},
    {"greet-with-args", "greet", "{ name: 'Tavro' }"},
    // Outside the grant: refused the same way, and the window stays open.
    {"close", "plugin:window|close", "undefined"},
    // Granted to local pages only; no module "shell" is registered either.
    {"shell-open", "plugin:shell|open", "undefined"},
    {"app-version", "plugin:app|version", "undefined"},
    {"unknown-module", "plugin:nosuch|thing", "undefined"},
    {"module-only", "plugin:window", "undefined"},
    {"empty", "", "undefined"},
};

// The page makes every call, reports each outcome as "<resolved|rejected>
// <typeof> <value>", then moves on to `next` (if any).
std::string page(const std::string& name, const std::string& next) {
  std::string calls;
  for (const Call& c : CALLS) {
    calls += fmt::format("    ['{}', '{}', {}],\n", c.key, c.command, c.args);
  }
  return fmt::format(R"HTML(<!doctype html>
<html><head><script>
{}
var calls = [
{}];
Promise.all(calls.map(function (c) {{
  var key = '{}-' + c[0];
  return window.deskview.invoke(c[1], c[2]).then(
    function (v) {{ return report(key, 'resolved ' + typeof v + ' ' + JSON.stringify(v)); }},
    function (e) {{ return report(key, 'rejected ' + typeof e + ' ' + String(e)); }});
}})).then(function () {{
  report('{}-done', 'yes');
  if ('{}') location.href = '{}';
}});
</script></head><body>{}</body></html>
)HTML",
                     harness::REPORT_SCRIPT, calls, name, name, next, next, name);
}

TEST(PageCommands, EveryCallFromAPageOfTheLocalServerIsRefusedByTheAcl) {
  // The main app's start page, then a page of a named route.
  struct Page {
    const char* file;
    const char* name;
    const char* next;
  };
  const Page pages[] = {
      {"tavro_build/index.html", "main", "/scripting"},
      {"micropython_build/index.html", "scripting", ""},
  };
  TempInstall in;
  for (const Page& p : pages) in.write(std::string("assets/") + p.file, page(p.name, p.next));
  ProcessOptions options;
  for (auto& e : harness::private_web_data(in.path() / "home")) options.env.push_back(e);
  auto server = harness::start_server(in, options);
  auto& p = *server.process;

  for (const Page& page : pages) {
    SCOPED_TRACE(page.name);
    ASSERT_TRUE(harness::wait_report(p, std::string(page.name) + "-done"))
        << "the page did not report all its calls\n" << p.transcript();
    for (const Call& c : CALLS) {
      SCOPED_TRACE(c.key);
      // The server writes its log in batches per worker thread, so a report
      // answered on another thread may be logged a moment after "done".
      const std::string key = std::string(page.name) + "-" + c.key;
      (void)harness::wait_report(p, key, std::chrono::seconds(10));
      const auto got = harness::reports(p, key);
      ASSERT_EQ(got.size(), 1u) << p.transcript();
      EXPECT_EQ(got.front(), fmt::format("rejected string Command {} not allowed by ACL", c.command));
    }
  }

  // The refused close did not run: the window is still there.
  const std::string display = harness::ensure_display();
  std::size_t open = 0;
  for (const auto& w : harness::viewable_windows(display)) open += w.title == "Tavro" ? 1 : 0;
  EXPECT_EQ(open, 1u) << harness::describe(harness::top_level_windows(display));
  EXPECT_TRUE(p.running());
}

}  // namespace
