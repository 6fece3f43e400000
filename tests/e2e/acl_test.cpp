// Command calls from the pages the window shows. Every page comes from the
// local web server, which is not the shell's own origin, so the shell
// refuses every call, module and application commands alike, although the
// window is "main"; and nothing that was refused runs.

#include "e2e.hpp"
#include "harness/display.hpp"
#include "harness/page.hpp"
#include "harness/window.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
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
  // Move on only once "done" has arrived: leaving the page earlier would
  // cancel the report on its way.
  return report('{}-done', 'yes');
}}).then(function () {{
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

// `report_outcome(key, call)` reports how the call settled, "<resolved|
// rejected> <typeof> <value>"; a call still open long after any answer
// could take is reported as such, so that a lost answer fails the test with
// a reason instead of a silent wait.
const char* const OUTCOME_SCRIPT = R"JS(
function report_outcome(key, call) {
  var timer;
  var late = new Promise(function (resolve) {
    timer = setTimeout(function () { resolve('still pending after 60 s'); }, 60000);
  });
  var text = call.then(
    function (v) { return 'resolved ' + typeof v + ' ' + JSON.stringify(v); },
    function (e) { return 'rejected ' + typeof e + ' ' + String(e); });
  return Promise.race([text, late]).then(function (text) {
    clearTimeout(timer);
    return report(key, text);
  });
}
)JS";

// The page that `script` makes, as the main app's start page.
std::string script_page(const char* script) {
  return "<!doctype html>\n<html><head><script>" + std::string(harness::REPORT_SCRIPT) +
         OUTCOME_SCRIPT + script + "</script></head><body>original</body></html>\n";
}

// Time enough for the web view's start, and for a lost answer to be
// reported as such.
constexpr auto OUTCOMES_TIMEOUT = harness::PAGE_TIMEOUT + std::chrono::seconds(60);

// A page that replaces its own document (document.open(), or
// document.write() on a finished one) keeps its window, its scripts' state
// and `window.deskview`, and the engine runs the bridge's scripts again.
// Every call is still answered: those made after each replacement, one made
// by a script of the written content, and one made before the first
// replacement whose answer arrives after it (the window and the caller are
// the same, so it gets its real answer, not an invented error).
const char* const REPLACED_DOCUMENT_PAGE = R"JS(
var calls = {};
function replace(html) {
  document.open();
  document.write(html);
  document.close();
}
addEventListener('load', function () { setTimeout(function () {
  calls['before-open'] = window.deskview.invoke('plugin:app|version');
  replace('<!doctype html><html><body>first<script>' +
          'calls["written-script"] = window.deskview.invoke("plugin:app|version");' +
          '<\/script></body></html>');
  calls['after-open'] = window.deskview.invoke('plugin:app|version');
  replace('<!doctype html><html><body>second</body></html>');
  calls['after-second-open'] = window.deskview.invoke('plugin:app|version');
  document.write('<!doctype html><html><body>third</body></html>');
  document.close();
  calls['after-write'] = window.deskview.invoke('plugin:app|version');
  var body = document.body.textContent;
  Promise.all(Object.keys(calls).map(function (k) { return report_outcome(k, calls[k]); }))
    .then(function () { return report('body', body); })
    .then(function () { return report('done', 'yes'); });
}, 0); });
)JS";

// Starts the launcher with `script` in the main app's start page and web
// data of its own.
harness::Server start_with_main_page(const TempInstall& in, const char* script) {
  in.write("assets/tavro_build/index.html", script_page(script));
  ProcessOptions options;
  for (auto& e : harness::private_web_data(in.path() / "home")) options.env.push_back(e);
  return harness::start_server(in, options);
}

// Each of the page's calls under `keys` was answered once, with the refusal.
void expect_version_refused_once(const harness::Process& p, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    // Log lines of other worker threads may come a moment after "done".
    (void)harness::wait_report(p, key, std::chrono::seconds(10));
    const auto got = harness::reports(p, key);
    ASSERT_EQ(got.size(), 1u) << p.transcript();
    EXPECT_EQ(got.front(), "rejected string Command plugin:app|version not allowed by ACL");
  }
}

TEST(PageCommands, CallsAreStillAnsweredAfterThePageReplacesItsDocument) {
  TempInstall in;
  auto server = start_with_main_page(in, REPLACED_DOCUMENT_PAGE);
  auto& p = *server.process;

  ASSERT_TRUE(harness::wait_report(p, "done", OUTCOMES_TIMEOUT))
      << "the page did not report all its calls\n" << p.transcript();
  // Log lines of other worker threads may come a moment after "done".
  const auto body = harness::wait_report(p, "body", std::chrono::seconds(10));
  ASSERT_TRUE(body) << p.transcript();
  EXPECT_EQ(*body, "third") << "the document was not replaced";
  expect_version_refused_once(
      p, {"before-open", "written-script", "after-open", "after-second-open", "after-write"});
  EXPECT_TRUE(p.running());
}

// The bridge's scripts are no secret: a page may send what they send, before
// and after replacing its document. Its calls still settle only with the
// shell's answers, and the page never gets hold of the bridge's own way back.
const char* const FORGING_PAGE = R"JS(
var taken = [];
addEventListener('deskview:connect', function (e) {
  if (e.ports && e.ports.length) taken.push(e.ports[0]);
  e.preventDefault();
}, true);
function forge() {
  for (var id = 0; id < 50; ++id) {
    var fake = JSON.stringify({ id: id, ok: true, value: 'forged' });
    window.dispatchEvent(new CustomEvent('deskview:reply', { detail: fake }));
    taken.forEach(function (port) { port.postMessage(fake); });
  }
}
function attack() {
  // Asks whichever half of the bridge listens to offer its end again.
  window.dispatchEvent(new Event('deskview:ready'));
  forge();
}
var calls = {};
addEventListener('load', function () { setTimeout(function () {
  calls['plain'] = window.deskview.invoke('plugin:app|version');
  attack();
  document.open();
  document.write('<!doctype html><html><body>replaced</body></html>');
  document.close();
  addEventListener('deskview:connect', function (e) {
    if (e.ports && e.ports.length) taken.push(e.ports[0]);
    e.preventDefault();
  }, true);
  calls['replaced'] = window.deskview.invoke('plugin:app|version');
  attack();
  Promise.all(Object.keys(calls).map(function (k) { return report_outcome(k, calls[k]); }))
    .then(function () { return report('taken', taken.length); })
    .then(function () { return report('done', 'yes'); });
}, 0); });
)JS";

TEST(PageCommands, APageCannotAnswerItsOwnCalls) {
  TempInstall in;
  auto server = start_with_main_page(in, FORGING_PAGE);
  auto& p = *server.process;

  ASSERT_TRUE(harness::wait_report(p, "done", OUTCOMES_TIMEOUT)) << p.transcript();
  const auto taken = harness::wait_report(p, "taken", std::chrono::seconds(10));
  ASSERT_TRUE(taken) << p.transcript();
  EXPECT_EQ(*taken, "0") << "the page got hold of a port the bridge offered";
  expect_version_refused_once(p, {"plain", "replaced"});
  EXPECT_TRUE(p.running());
}

// The shell's name under ".localhost" reaches the loopback interface like
// any other name there: a page of this server that reloads itself under
// that name, and a frame that another program serves under it, are remote
// pages and get nothing.

// What a page under that name asks for: module commands that would answer
// with the application's identity and the window's state, and an
// application command.
const Call LOOPBACK_NAME_CALLS[] = {
    {"app-version", "plugin:app|version", "undefined"},
    {"title", "plugin:window|title", "undefined"},
    {"inner-size", "plugin:window|inner_size", "undefined"},
    {"greet", "greet", "undefined"},
};

// Makes every call of LOOPBACK_NAME_CALLS and reports each outcome under
// "<prefix>-<key>" to the launcher's server, whose address the JavaScript
// expression `server` gives ('' for the page's own), then "<prefix>-done"
// with the caller's address.
std::string loopback_name_calls(const std::string& prefix, const std::string& server) {
  std::string calls;
  for (const Call& c : LOOPBACK_NAME_CALLS) {
    calls += fmt::format("    ['{}', '{}', {}],\n", c.key, c.command, c.args);
  }
  return fmt::format(R"JS(
function send(key, value) {{
  return fetch({} + '/report/' + key + '/' + encodeURIComponent(String(value)),
               {{ mode: 'no-cors', cache: 'no-store' }});
}}
var calls = [
{}];
Promise.all(calls.map(function (c) {{
  var key = '{}-' + c[0];
  return window.deskview.invoke(c[1], c[2]).then(
    function (v) {{ return send(key, 'resolved ' + typeof v + ' ' + JSON.stringify(v)); }},
    function (e) {{ return send(key, 'rejected ' + typeof e + ' ' + String(e)); }});
}})).then(function () {{ send('{}-done', location.href); }});
)JS",
                     server, calls, prefix, prefix);
}

// A one-thread HTTP listener on 127.0.0.1 that answers every request with
// one HTML page: another program on the user's machine.
class OtherProgram {
 public:
  explicit OtherProgram(std::string page) : page_(std::move(page)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OtherProgram() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::size_t requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd cp{c, POLLIN, 0};
        if (::poll(&cp, 1, 5000) <= 0) break;
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      ++requests_;
      const std::string response = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\n"
          "Connection: close\r\n\r\n{}",
          page_.size(), page_);
      (void)!::write(c, response.data(), response.size());
      ::close(c);
    }
  }

  std::string page_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> requests_{0};
  std::thread thread_;
};

TEST(PageCommands, TheShellsNameUnderLocalhostIsAnOrdinaryRemoteAddress) {
  TempInstall in;
  // The launcher's port is known only once it runs: the page hands it to
  // the frame in the frame's address, and the frame reports there.
  OtherProgram other(fmt::format(R"HTML(<!doctype html>
<html><head><script>
var server = 'http://127.0.0.1:' + location.hash.slice(1);
{}
</script></head><body>frame</body></html>
)HTML",
                                 loopback_name_calls("frame", "server")));
  in.write("assets/tavro_build/index.html", fmt::format(R"HTML(<!doctype html>
<html><head><script>
{}
if (location.hostname !== 'deskview.localhost') {{
  report('first', location.href).then(function () {{
    location.href = 'http://deskview.localhost:' + location.port + '/';
  }});
}} else {{
{}
  addEventListener('DOMContentLoaded', function () {{
    var frame = document.createElement('iframe');
    frame.src = 'http://deskview.localhost:{}/frame#' + location.port;
    document.body.appendChild(frame);
  }});
}}
</script></head><body>page</body></html>
)HTML",
                                                       harness::REPORT_SCRIPT,
                                                       loopback_name_calls("page", "''"),
                                                       other.port()));
  auto server = harness::start_server(in);
  auto& p = *server.process;

  const auto first = harness::wait_report(p, "first");
  ASSERT_TRUE(first) << p.transcript();
  EXPECT_EQ(*first, fmt::format("http://localhost:{}/", server.port));

  for (const char* who : {"page", "frame"}) {
    SCOPED_TRACE(who);
    const auto done = harness::wait_report(p, std::string(who) + "-done");
    ASSERT_TRUE(done) << "no report from the " << who << "\n" << p.transcript();
    if (std::string_view(who) == "page") {
      EXPECT_EQ(*done, fmt::format("http://deskview.localhost:{}/", server.port));
    } else {
      EXPECT_EQ(*done, fmt::format("http://deskview.localhost:{}/frame#{}", other.port(),
                                   server.port));
    }
    for (const Call& c : LOOPBACK_NAME_CALLS) {
      SCOPED_TRACE(c.key);
      const std::string key = std::string(who) + "-" + c.key;
      (void)harness::wait_report(p, key, std::chrono::seconds(10));
      const auto got = harness::reports(p, key);
      ASSERT_EQ(got.size(), 1u) << p.transcript();
      EXPECT_EQ(got.front(), fmt::format("rejected string Command {} not allowed by ACL", c.command));
    }
  }
  EXPECT_GE(other.requests(), 1u);
  EXPECT_TRUE(p.running());
}

}  // namespace
