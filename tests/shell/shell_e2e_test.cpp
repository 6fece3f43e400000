// End-to-end tests of the shell in a real window. Run under `xvfb-run -a`:
// the demo app (demo_app.cpp) opens its window on the display, and the page
// it loads comes from a small HTTP listener in this test, to which the page
// also reports what its first script saw.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Last: Xlib defines macros (None, Bool, Status) that clash with names above.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;

constexpr auto PAGE_TIMEOUT = 90s;  // WebKit's first start on a loaded machine is slow

// The fixture page, loaded from 127.0.0.1: its first script reports what
// the plugin's script set, then makes two command calls. The demo app grants
// the title command to pages of 127.0.0.1 in its window. The page holds a
// frame of another origin (localhost) that reports the same, and whose call
// must be judged by the frame's own address, not the page's.
const std::string PAGE = R"HTML(<!doctype html>
<html><head><title>fixture</title>
<script>
  var report = function (q) { var r = new XMLHttpRequest(); r.open('GET', '/report?' + q); r.send(); };
  var outcome = function (key, promise) {
    promise.then(function (v) { report(key + '=resolved:' + encodeURIComponent(String(v))); },
                 function (e) { report(key + '=' + typeof e + ':' + encodeURIComponent(e)); });
  };
  report('flag=' + (window.__DEMO_FLAG__ === true) + '&invoke=' + typeof (window.deskview && window.deskview.invoke));
  outcome('title', window.deskview.invoke('plugin:window|title'));
  outcome('acl', window.deskview.invoke('plugin:window|close'));
</script></head>
<body>fixture<script>
  var frame = document.createElement('iframe');
  frame.src = 'http://localhost:' + location.port + '/frame';
  document.body.appendChild(frame);
</script></body></html>)HTML";

const std::string FRAME = R"HTML(<!doctype html>
<html><head><script>
  var report = function (q) { var r = new XMLHttpRequest(); r.open('GET', '/report?' + q); r.send(); };
  report('frameflag=' + (window.__DEMO_FLAG__ === true));
  window.deskview.invoke('plugin:window|title').then(
    function (v) { report('frametitle=resolved:' + encodeURIComponent(String(v))); },
    function (e) { report('frametitle=' + typeof e + ':' + encodeURIComponent(e)); });
</script></head><body>frame</body></html>)HTML";

// A one-thread HTTP/1.0-style listener on 127.0.0.1: "/" answers the
// fixture page, "/report?..." records its query.
class PageServer {
 public:
  PageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("listener");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Waits for a report that starts with `key` + "=" and returns its query.
  std::optional<std::string> wait_report(const std::string& key, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& r : reports_) {
        if (r.rfind(key + "=", 0) == 0) found = r;
      }
      return found.has_value();
    });
    return found;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd cp{c, POLLIN, 0};
        if (::poll(&cp, 1, 5000) <= 0) break;
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::istringstream line(request);
      std::string method, target;
      line >> method >> target;
      std::string body = "ok", type = "text/plain";
      if (target == "/" || target == "/frame") {
        body = target == "/" ? PAGE : FRAME;
        type = "text/html";
      } else if (target.rfind("/report?", 0) == 0) {
        std::lock_guard lock(mutex_);
        reports_.push_back(target.substr(8));
        cv_.notify_all();
      }
      const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                                   "\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\nConnection: close\r\n\r\n" + body;
      (void)!::write(c, response.data(), response.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> reports_;
};

// The demo app as a child process, its standard output and error collected.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Built before fork: the child may only make async-signal-safe calls.
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    readers_.emplace_back([this, fd = out[0]] { drain(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { drain(fd, err_); });
  }
  ~Child() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (auto& t : readers_) t.join();
  }

  // The exit code, or nullopt when the child is still running after `timeout`.
  std::optional<int> wait_exit(std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        for (auto& t : readers_) t.join();
        readers_.clear();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  bool wait_output(const std::string& text, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return out_.find(text) != std::string::npos; });
  }

  std::string out() {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::string err() {
    std::lock_guard lock(mutex_);
    return err_;
  }

 private:
  void drain(int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      std::lock_guard lock(mutex_);
      into.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::vector<std::thread> readers_;
};

std::string run_tool(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Asks the window to close the way a window manager does: WM_DELETE_WINDOW.
void request_close(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
}

TEST(ShellWindow, OpensFromAWorkerRunsThePluginScriptFirstAndExitsWhenClosed) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run -a";
  PageServer server;
  const std::string title = "Deskview Demo " + std::to_string(::getpid());
  Child app({DEMO_APP_PATH, "window", server.url(), title, "640", "480"});

  ASSERT_TRUE(app.wait_output("second:", PAGE_TIMEOUT)) << app.out() << app.err();
  EXPECT_NE(app.out().find("hook on thread main"), std::string::npos) << app.out();
  EXPECT_NE(app.out().find("first on thread deskview-worker-"), std::string::npos) << app.out();
  EXPECT_NE(app.out().find("ok"), std::string::npos) << app.out();
  // The hook ran before any window of the application existed.
  EXPECT_NE(app.out().find("hook sees windows: []"), std::string::npos) << app.out();
  // The second request for the same label is refused, web view first; bad
  // labels and unknown parents are refused before anything is queued.
  ASSERT_TRUE(app.wait_output("orphan:", PAGE_TIMEOUT)) << app.out();
  EXPECT_NE(app.out().find("second: a webview with label `demo` already exists"), std::string::npos)
      << app.out();
  EXPECT_NE(app.out().find("invalid: InvalidLabel(\"demo two\")"), std::string::npos) << app.out();
  EXPECT_NE(app.out().find("orphan: window not found"), std::string::npos) << app.out();

  auto flag = server.wait_report("flag", PAGE_TIMEOUT);
  ASSERT_TRUE(flag) << "the page never reported; stderr:\n" << app.err();
  EXPECT_EQ(*flag, "flag=true&invoke=function");

  // A granted call runs and resolves with the window's title.
  auto granted = server.wait_report("title", PAGE_TIMEOUT);
  ASSERT_TRUE(granted) << app.err();
  EXPECT_EQ(*granted, "title=resolved:Deskview%20Demo%20" + std::to_string(::getpid()));
  // A call outside the grant is refused, and the rejection is a plain string.
  auto acl = server.wait_report("acl", PAGE_TIMEOUT);
  ASSERT_TRUE(acl) << app.err();
  EXPECT_EQ(*acl, "acl=string:Command%20plugin%3Awindow%7Cclose%20not%20allowed%20by%20ACL");
  // The frame got the plugin's script too, and its call is judged by its own
  // address (localhost), which the grant does not name.
  auto frame_flag = server.wait_report("frameflag", PAGE_TIMEOUT);
  ASSERT_TRUE(frame_flag) << app.err();
  EXPECT_EQ(*frame_flag, "frameflag=true");
  auto frame_title = server.wait_report("frametitle", PAGE_TIMEOUT);
  ASSERT_TRUE(frame_title) << app.err();
  EXPECT_EQ(*frame_title,
            "frametitle=string:Command%20plugin%3Awindow%7Ctitle%20not%20allowed%20by%20ACL");

  // Exactly one top-level window with that title, at the asked size.
  const auto ids = lines_of(run_tool("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null"));
  ASSERT_EQ(ids.size(), 1u) << run_tool("xwininfo -root -tree");
  const std::string tree = run_tool("xwininfo -root -children");
  std::size_t top_level = 0;
  for (const auto& line : lines_of(tree)) {
    if (line.find("\"" + title + "\"") != std::string::npos) ++top_level;
  }
  EXPECT_EQ(top_level, 1u) << tree;
  const std::string info = run_tool("xwininfo -id " + ids[0]);
  EXPECT_NE(info.find("Width: 640"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 480"), std::string::npos) << info;

  // The application's default window icon: width 32, height 32, then
  // ARGB pixels 0xffff8000 (4294934528).
  const std::string icon =
      run_tool("xprop -id " + ids[0] + " -f _NET_WM_ICON 32c _NET_WM_ICON");
  EXPECT_NE(icon.find("= 32, 32, 4294934528, 4294934528"), std::string::npos) << icon.substr(0, 300);

  if (const char* shot = std::getenv("DESKVIEW_SCREENSHOT")) {
    run_tool(std::string("import -window root ") + shot);
  }

  request_close(std::stoul(ids[0]));
  const auto code = app.wait_exit(60s);
  ASSERT_TRUE(code.has_value()) << "the app did not end after its last window closed";
  EXPECT_EQ(*code, 0) << app.err();
}

TEST(ShellWindow, WindowsMarkedForCreationExistBeforeTheHookRuns) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run -a";
  const std::string tag = std::to_string(::getpid());
  Child app({DEMO_APP_PATH, "start-window", tag});
  ASSERT_TRUE(app.wait_output("hook sees windows:", PAGE_TIMEOUT)) << app.err();
  EXPECT_NE(app.out().find("hook sees windows: [start]"), std::string::npos) << app.out();

  // The shell's defaults: 800 by 600.
  std::vector<std::string> ids;
  const auto end = std::chrono::steady_clock::now() + PAGE_TIMEOUT;
  while (ids.empty() && std::chrono::steady_clock::now() < end) {
    ids = lines_of(run_tool("xdotool search --onlyvisible --name '^Deskview Start " + tag + "$' 2>/dev/null"));
    if (ids.empty()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(ids.size(), 1u);
  const std::string info = run_tool("xwininfo -id " + ids[0]);
  EXPECT_NE(info.find("Width: 800"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 600"), std::string::npos) << info;

  request_close(std::stoul(ids[0]));
  const auto code = app.wait_exit(60s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << app.err();
}

TEST(ShellWindow, AFatalErrorInTheStartUpHookEndsTheProcessWith101ReportedOnce) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run -a";
  Child app({DEMO_APP_PATH, "fail-hook"});
  const auto code = app.wait_exit(60s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 101);
  const std::string err = app.err();
  std::size_t reports = 0;
  for (std::size_t at = 0; (at = err.find("demo hook failed on purpose", at)) != std::string::npos;
       ++at) {
    ++reports;
  }
  EXPECT_EQ(reports, 1u) << err;
  EXPECT_NE(err.find("thread 'main'"), std::string::npos) << err;
}

TEST(ShellWindow, WithoutADisplayTheRunFailsWithAnError) {
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  Child app({DEMO_APP_PATH, "fail-hook"});
  if (!saved.empty()) ::setenv("DISPLAY", saved.c_str(), 1);
  const auto code = app.wait_exit(60s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 101);
  // The hook never ran: the failure is the shell's, not the hook's.
  EXPECT_EQ(app.err().find("demo hook failed"), std::string::npos) << app.err();
  EXPECT_NE(app.err().find("failed to run the demo app: EventLoop("), std::string::npos) << app.err();
}

}  // namespace
