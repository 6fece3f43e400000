#include "http/server.hpp"

#include "connection.hpp"
#include "core.hpp"

#include "runtime/fatal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using detail::ConnectionTable;
using detail::Core;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Connections shut down to make room whose lanes have not closed them yet,
// at most; the process holds their descriptors until then.
constexpr std::size_t MAX_EVICTING = 64;
// How often a full server whose connections are all busy looks again.
constexpr std::chrono::milliseconds BUSY_PAUSE{10};

// Sending a file to a peer that has gone raises SIGPIPE, which would end
// the process; the send's error is all the server needs. A handler the
// program installed itself is left alone.
void ignore_broken_pipes() {
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
    ::signal(SIGPIPE, SIG_IGN);
}

// Whether a connection waits in the listener's backlog.
bool connection_pending(int listen_fd) noexcept {
  pollfd p{listen_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// Accepts connections until the listener is closed and starts a session
// on a worker lane for each, never holding more than the table's cap.
runtime::Task<void> accept_loop(std::shared_ptr<Core> core, std::shared_ptr<tcp::acceptor> listener,
                                asio::any_io_executor executor, tcp protocol) {
  tcp::acceptor& acceptor = *listener;
  asio::steady_timer pause(executor);
  // Connections go in turn to the first `workers` lanes of the runtime
  // (all of them when it has fewer).
  runtime::Runtime& rt = core->files->runtime();
  const std::size_t lanes = std::max<std::size_t>(1, std::min(core->config.workers, rt.lane_count()));
  std::size_t next_lane = 0;
  ConnectionTable& table = *core->connections;
  beast::error_code ignored;
  acceptor.non_blocking(true, ignored);
  const int listen_fd = acceptor.native_handle();
  // Accept failures for want of descriptors repeat every pause until some
  // are free: one warning per interval says so without filling the log.
  Clock::time_point warned_at{};
  constexpr auto WARN_EVERY = std::chrono::seconds(10);
  auto wait = [&](std::chrono::milliseconds how_long) {
    pause.expires_after(how_long);
    return pause.async_wait(use_tuple);
  };
  for (;;) {
    if (!table.has_room()) {
      // At the cap, a connection is closed only for a client that waits,
      // the one idle longest. Closing takes its lane a moment; a few may be
      // on their way at once. When every connection is busy, the client
      // waits in the backlog until one ends.
      if (!connection_pending(listen_fd)) {
        co_await acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
        if (!acceptor.is_open()) co_return;
        continue;
      }
      if (table.evicting() >= MAX_EVICTING || !table.evict_longest_idle()) {
        co_await wait(table.evicting() > 0 ? std::chrono::milliseconds(1) : BUSY_PAUSE);
        if (!acceptor.is_open()) co_return;
        continue;
      }
    }
    // accept4 makes the connection close-on-exec in the same step, so a
    // helper process started meanwhile cannot inherit it (Asio's accept
    // leaves that gap open).
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::error_code error(errno, std::system_category());
      if (error == std::errc::interrupted || error == std::errc::connection_aborted) continue;
      if (error == std::errc::operation_would_block || error == std::errc::resource_unavailable_try_again) {
        auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
        if (!acceptor.is_open()) co_return;
        if (!ec) continue;
        error = ec;
      }
      // Out of descriptors and the like: the connection waits in the
      // backlog. Files the cache holds are given back, or else an idle
      // connection makes room, so that it is taken at once; with neither,
      // pause instead of spinning on it.
      bool freed = false;
      if (out_of_descriptors(error)) {
        // The system takes the descriptor before it looks for a connection:
        // with nobody waiting there is nothing to make room for.
        if (!connection_pending(listen_fd)) {
          co_await acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
          if (!acceptor.is_open()) co_return;
          continue;
        }
        // Files first: closing them costs nobody anything.
        freed = core->files->release_cached() > 0 || table.evict_longest_idle();
      }
      const auto now = Clock::now();
      if (warned_at == Clock::time_point{} || now - warned_at >= WARN_EVERY) {
        warned_at = now;
        log::warn("accepting a connection failed: {}", error.message());
      }
      co_await wait(freed ? std::chrono::milliseconds(1) : std::chrono::milliseconds(50));
      if (!acceptor.is_open()) co_return;
      continue;
    }
    tcp::socket socket(rt.lane_executor(next_lane++ % lanes));
    beast::error_code assigned;
    socket.assign(protocol, fd, assigned);
    if (assigned) {
      ::close(fd);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    detail::start_session(core, std::move(socket));
  }
}

}  // namespace

std::size_t connection_cap(std::uint64_t descriptor_limit) noexcept {
  constexpr std::uint64_t MOST = 4096;
  const std::uint64_t cache = open_file_cache_capacity(descriptor_limit);
  const std::uint64_t rest = descriptor_limit / 4;
  if (descriptor_limit <= cache + rest) return 1;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>((descriptor_limit - cache - rest) / 2, 1, MOST));
}

runtime::Task<Result<Stopped>> PreparedServer::serve(runtime::Runtime& rt,
                                                     std::function<void(std::uint16_t)> on_bound) && {
  std::shared_ptr<Core> core = core_;
  const auto executor = co_await asio::this_coro::executor;
  // The listener lives on a strand so that shutting down from another thread
  // never races an accept.
  auto strand = asio::make_strand(executor);
  // Shared with the shutdown handle, which may close it after serve ends.
  auto listener = std::make_shared<tcp::acceptor>(strand);
  tcp::acceptor& acceptor = *listener;

  beast::error_code ec;
  const auto address = asio::ip::make_address(core->config.address, ec);
  const tcp::endpoint endpoint(address, core->config.port);
  if (!ec) {
    // Opened here rather than by Asio, which leaves the descriptor open
    // across exec: the web engine's helper processes would hold the port.
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) ec.assign(errno, boost::system::system_category());
    else {
      acceptor.assign(endpoint.protocol(), fd, ec);
      if (ec) ::close(fd);
    }
  }
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log::error("binding the socket to {}:{} failed: {}", core->config.address,
               core->config.port, ec.message());
    co_return Error(Error::Kind::bind,
                    fmt::format("{}:{}: {}", core->config.address, core->config.port, ec.message()),
                    "aborting due to socket bind error");
  }
  const std::uint16_t port = acceptor.local_endpoint().port();
  // The open-file cache takes its share of the descriptor limit in force
  // now, when the server starts serving.
  const std::uint64_t descriptors = detail::descriptor_limit();
  core->file_cache = std::make_unique<detail::OpenFileCache>(open_file_cache_capacity(descriptors));
  core->connections = std::make_unique<ConnectionTable>(connection_cap(descriptors));
  core->files.emplace(rt, core->file_cache.get());
  core->bound_port.store(port);
  ignore_broken_pipes();
  {
    std::lock_guard lock(core->stop_mutex);
    if (core->stop_requested) co_return Stopped{};
    core->stop = [strand, listener] {
      asio::post(strand, [listener] {
        beast::error_code ignored;
        listener->close(ignored);
      });
    };
  }
  log::info("Serving on http://{}:{}", core->config.address, port);
  log::debug("at most {} connections open at once", core->connections->cap());
  if (on_bound) on_bound(port);

  co_await asio::co_spawn(strand, accept_loop(core, listener, executor, endpoint.protocol()), asio::use_awaitable);

  {
    std::lock_guard lock(core->stop_mutex);
    core->stop = nullptr;
  }
  log::info("Server on port {} stopped", port);
  co_return Stopped{};
}

}  // namespace http
