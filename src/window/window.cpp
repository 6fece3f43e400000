#include "window/window.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "runtime/fatal.hpp"
#include "support/url.hpp"

namespace tavro {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr const char* PROBE_HOST = "127.0.0.1";

void print_to_stderr(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// One connection attempt, no time limit of its own: it lasts until the
// system has established or refused the connection.
runtime::Task<bool> connect_once(std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  // The host is an IPv4 literal, so there is exactly one address and no
  // lookup takes place.
  const tcp::endpoint endpoint(asio::ip::make_address_v4(PROBE_HOST), port);
  tcp::socket socket(executor);
  boost::system::error_code ec;
  // Close-on-exec from the start: the window's web engine starts helper
  // processes meanwhile, and they must not inherit it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) co_return false;
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return false;
  }
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || is_self_connection(socket)) co_return false;
  // Close at once: the probe carries no bytes.
  socket.close(ec);
  co_return true;
}

}  // namespace

bool is_self_connection(const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code local_error, remote_error;
  const tcp::endpoint local = socket.local_endpoint(local_error);
  const tcp::endpoint remote = socket.remote_endpoint(remote_error);
  return !local_error && !remote_error && local == remote;
}

std::string describe_duration(std::chrono::nanoseconds duration) {
  using namespace std::chrono;
  const auto ns = duration.count();
  if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
  if (ns >= 1'000'000'000) return fmt::format("{}s", static_cast<double>(ns) / 1e9);
  if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
  if (ns >= 1'000'000) return fmt::format("{}ms", static_cast<double>(ns) / 1e6);
  if (ns % 1'000 == 0) return fmt::format("{}µs", ns / 1'000);
  if (ns >= 1'000) return fmt::format("{}µs", static_cast<double>(ns) / 1e3);
  return fmt::format("{}ns", ns);
}

runtime::Task<void> wait_for_server(std::uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + READY_TIMEOUT;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // The deadline is tested before every attempt, the first one included;
    // an attempt or pause in progress is never cut short by it.
    if (std::chrono::steady_clock::now() >= deadline) {
      print_to_stderr(fmt::format("Server on port {} did not become ready within {}\n", port,
                                  describe_duration(READY_TIMEOUT)));
      co_return;
    }
    if (co_await connect_once(port)) co_return;
    asio::steady_timer pause(executor, READY_POLL_INTERVAL);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

runtime::Task<void> open_window_when_ready(deskview::ApplicationHandle app, std::uint16_t port) {
  co_await wait_for_server(port);
  auto opened = open_main_window(app, port);
  if (!opened) {
    print_to_stderr(fmt::format("Failed to open main window: {}\n", opened.error().text()));
  }
}

support::Url server_url(std::uint16_t port) {
  auto url = support::parse_url(fmt::format("http://localhost:{}", port));
  if (!url) {
    runtime::fatal(fmt::format("valid server url: {}", support::describe_url_error(url.error())));
  }
  return *std::move(url);
}

deskview::WindowSettings main_window_settings(const std::vector<deskview::WindowSettings>& windows,
                                              std::uint16_t port) {
  // Exactly "main": no case folding, no trimming.
  auto entry = std::find_if(windows.begin(), windows.end(),
                            [](const deskview::WindowSettings& w) { return w.label == "main"; });
  deskview::WindowSettings settings =
      entry != windows.end() ? *entry : deskview::window_settings_default();
  settings.url = deskview::WindowUrl::external(server_url(port));
  return settings;
}

deskview::Result<void> open_main_window(const deskview::ApplicationHandle& app,
                                        std::uint16_t port) {
  const deskview::WindowSettings settings = main_window_settings(app.settings().app.windows, port);
  auto window = deskview::prepare_window_part(app, settings);
  if (!window) return window.error();
  auto web_view = deskview::prepare_web_view_part(settings);
  auto created = deskview::create_window_with_web_view(std::move(window).value(),
                                                       std::move(web_view));
  if (!created) return created.error();
  return {};
}

}  // namespace tavro
