#include "http/server.hpp"

#include "http/path.hpp"

#include "runtime/fatal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

using detail::Segment;
using detail::compile;
using detail::match;
using detail::overlap;
using detail::split_path;

namespace {

// Bodies are never handed to routes; they are read only to keep the
// connection usable, up to this size.
constexpr std::uint64_t BODY_LIMIT = 1024 * 1024;
constexpr std::chrono::seconds WRITE_TIMEOUT{30};
constexpr std::chrono::seconds IDLE_TIMEOUT_WITHOUT_KEEP_ALIVE{5};

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct SecurityHeader {
  std::string_view name;
  std::string_view value;
};
constexpr SecurityHeader SECURITY_HEADERS[] = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "SAMEORIGIN"},
    {"Permissions-Policy", "interest-cohort=()"},
};

}  // namespace

namespace detail {

struct CompiledRoute {
  Route route;
  std::string full_path;
  std::vector<Segment> pattern;
  int rank;
};

struct Core {
  Config config;
  StateRegistry state;
  std::vector<CompiledRoute> routes;  // in matching order
  std::atomic<std::uint16_t> bound_port{0};

  std::mutex stop_mutex;
  bool stop_requested = false;
  std::function<void()> stop;  // closes the listener on its strand
};

}  // namespace detail

using detail::Core;

namespace {

// The default response hook: the security headers and the server's name on
// every response; a header the response sets itself is kept.
void finish_headers(const Core& core, bhttp::response_header<>& header, std::string_view route) {
  for (const auto& h : SECURITY_HEADERS) {
    if (header.find(h.name) != header.end()) {
      log::warn("response from `{}` sets its own `{}` header; keeping it", route, h.name);
      continue;
    }
    header.set(h.name, h.value);
  }
  if (!core.config.server_name.empty() && header.find(bhttp::field::server) == header.end())
    header.set(bhttp::field::server, core.config.server_name);
}

template <class Body>
runtime::Task<beast::error_code> write_message(beast::tcp_stream& stream,
                                               bhttp::response<Body>& message, bool head) {
  stream.expires_after(WRITE_TIMEOUT);
  if (head) {
    bhttp::serializer<false, Body> serializer(message);
    auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, use_tuple);
    co_return ec;
  }
  auto [ec, n] = co_await bhttp::async_write(stream, message, use_tuple);
  co_return ec;
}

runtime::Task<beast::error_code> send(const Core& core, beast::tcp_stream& stream,
                                      Response& response, std::string_view route, unsigned version,
                                      bool keep_alive, bool head) {
  bhttp::response_header<>& header = response.header();
  finish_headers(core, header, route);
  header.version(version);
  co_return co_await std::visit(
      [&](auto& message) {
        message.keep_alive(keep_alive);
        return write_message(stream, message, head);
      },
      response.message());
}

struct Routed {
  Response response;
  std::string_view route;
};

runtime::Task<Routed> route_request(const Core& core, const bhttp::request_header<>& header,
                                    std::vector<std::string>& store) {
  const std::string_view target = header.target();
  const std::string_view path = target.substr(0, target.find('?'));
  const std::span<const std::string> segments = split_path(path, store);
  const bhttp::verb method =
      header.method() == bhttp::verb::head ? bhttp::verb::get : header.method();
  Request request(header, path, segments, core.state, core.bound_port.load(std::memory_order_relaxed));

  for (const detail::CompiledRoute& entry : core.routes) {
    if (entry.route.method != method) continue;
    const std::optional<std::size_t> tail = match(entry.pattern, segments);
    if (!tail) continue;
    request.enter_route(entry.route.name, *tail);
    Outcome outcome = co_await entry.route.handler(request);
    switch (outcome.kind()) {
      case Outcome::Kind::forward:
        log::debug("`{}` forwarded {}", entry.route.name, path);
        continue;
      case Outcome::Kind::success:
        co_return Routed{std::move(*outcome.response()), entry.route.name};
      case Outcome::Kind::failure:
        if (outcome.absent())
          log::warn("`{}` gave no response for {}; answering 404", entry.route.name, path);
        co_return Routed{error_response(outcome.status()), entry.route.name};
    }
  }
  co_return Routed{error_response(404), "no matching route"};
}

bool is_parse_error(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

runtime::Task<void> session(std::shared_ptr<const Core> core, beast::tcp_stream stream) {
  beast::flat_buffer buffer;
  std::vector<std::string> segments;
  const auto idle = core->config.keep_alive.count() > 0 ? core->config.keep_alive
                                                        : IDLE_TIMEOUT_WITHOUT_KEEP_ALIVE;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(core->config.header_limit);
    parser.body_limit(BODY_LIMIT);
    stream.expires_after(idle);
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
          !is_parse_error(ec))
        break;  // the peer went away or went quiet
      unsigned status = 400;
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) status = 431;
      else if (ec == bhttp::error::body_limit) status = 413;
      log::info("malformed request ({}): {}", ec.message(), status);
      Response response = error_response(status);
      co_await send(*core, stream, response, "error answer", 11, false, false);
      break;
    }

    const auto& header = parser.get().base();
    const bool head = header.method() == bhttp::verb::head;
    const bool keep_alive = parser.get().keep_alive() && core->config.keep_alive.count() > 0;
    Routed routed = co_await route_request(*core, header, segments);
    if (log::enabled(log::Level::normal))
      log::info("{} {} => {}: {}", header.method_string(), header.target(), routed.route,
                routed.response.status());
    const beast::error_code write_error = co_await send(
        *core, stream, routed.response, routed.route, header.version(), keep_alive, head);
    if (write_error || !keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

void log_summary(const Core& core) {
  const Config& c = core.config;
  log::info("Configuration (profile {}):", c.profile);
  log::info("  address: {}", c.address);
  log::info("  port: {}", c.port);
  log::info("  workers: {}", c.workers);
  log::info("  keep-alive: {}s{}", c.keep_alive.count(), c.keep_alive.count() ? "" : " (off)");
  log::info("  log level: {}", log::level_name(c.log_level));
  log::info("  header limit: {} bytes", c.header_limit);
  log::info("  server name: {}", c.server_name.empty() ? "(none)" : c.server_name);
  log::info("Routes:");
  for (const auto& r : core.routes)
    log::info("  {} {} [{}] {}", bhttp::to_string(r.route.method), r.full_path, r.rank, r.route.name);
}

std::string join_path(std::string_view base, std::string_view path) {
  std::string full(base);
  while (!full.empty() && full.back() == '/') full.pop_back();
  if (path.empty() || path.front() != '/') full.push_back('/');
  full += path;
  return full.empty() ? "/" : full;
}

}  // namespace

bool routes_collide(std::string_view a, std::string_view b) noexcept {
  return overlap(compile(a), compile(b));
}

void ShutdownHandle::notify() const {
  std::function<void()> stop;
  {
    std::lock_guard lock(core_->stop_mutex);
    core_->stop_requested = true;
    stop = core_->stop;
  }
  if (stop) stop();
}

Server::Server(ConfigSource config) : source_(std::move(config)) {
  Result<Config> checked = source_.extract();
  if (checked) log::set_level(checked->log_level);
  else (void)checked.error().diagnostic();  // reported again by prepare
}

Server::Server(Server&&) noexcept = default;
Server::~Server() = default;

Server& Server::mount(std::string_view base, Route route) {
  std::string full = join_path(base, route.path);
  routes_.push_back({std::move(route), std::move(full)});
  return *this;
}

Server& Server::mount(std::string_view base, std::vector<Route> routes) {
  for (Route& r : routes) mount(base, std::move(r));
  return *this;
}

runtime::Task<Result<PreparedServer>> Server::prepare() && {
  Result<Config> config = source_.extract();
  if (!config) co_return config.take_error();
  log::set_level(config->log_level);

  auto core = std::make_shared<Core>();
  core->config = std::move(*config);

  if (!duplicate_state_.empty()) {
    co_return Error(Error::Kind::startup_check,
                    fmt::format("state of type `{}` is registered more than once",
                                duplicate_state_.front()));
  }

  for (const Mounted& m : routes_) {
    for (const StartupCheck& check : m.route.checks) {
      if (auto failure = check(state_)) {
        log::error("{}", failure->error);
        log::hint("{}", failure->hint);
        co_return Error(Error::Kind::startup_check,
                        fmt::format("route `{}`: {}", m.route.name, failure->error));
      }
    }
  }

  for (Mounted& m : routes_) {
    const int rank = m.route.rank.value_or(default_rank(m.full_path));
    core->routes.push_back({std::move(m.route), m.full_path, compile(m.full_path), rank});
  }
  std::stable_sort(core->routes.begin(), core->routes.end(),
                   [](const auto& a, const auto& b) { return a.rank < b.rank; });

  for (std::size_t i = 0; i < core->routes.size(); ++i) {
    for (std::size_t j = i + 1; j < core->routes.size(); ++j) {
      const auto& a = core->routes[i];
      const auto& b = core->routes[j];
      if (a.rank == b.rank && a.route.method == b.route.method && overlap(a.pattern, b.pattern)) {
        const std::string details = fmt::format(
            "`{}` ({} {} rank {}) and `{}` ({} {} rank {}) match the same requests", a.route.name,
            bhttp::to_string(a.route.method), a.full_path, a.rank, b.route.name,
            bhttp::to_string(b.route.method), b.full_path, b.rank);
        co_return Error(Error::Kind::collision, details);
      }
    }
  }

  core->state = std::move(state_);
  log_summary(*core);
  co_return PreparedServer(std::move(core));
}

PreparedServer::PreparedServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}
PreparedServer::PreparedServer(PreparedServer&&) noexcept = default;
PreparedServer& PreparedServer::operator=(PreparedServer&&) noexcept = default;
PreparedServer::~PreparedServer() = default;

const Config& PreparedServer::config() const noexcept { return core_->config; }

runtime::Task<Result<Stopped>> PreparedServer::serve(std::function<void(std::uint16_t)> on_bound) && {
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
  if (!ec) acceptor.open(endpoint.protocol(), ec);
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
  core->bound_port.store(port);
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
  if (on_bound) on_bound(port);

  auto accept_loop = [](std::shared_ptr<Core> core, std::shared_ptr<tcp::acceptor> listener,
                        asio::any_io_executor executor) -> runtime::Task<void> {
    tcp::acceptor& acceptor = *listener;
    asio::steady_timer backoff(executor);
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(executor), use_tuple);
      if (!acceptor.is_open()) co_return;
      if (ec) {
        // Out of descriptors and the like: pause instead of spinning.
        log::warn("accepting a connection failed: {}", ec.message());
        backoff.expires_after(std::chrono::milliseconds(50));
        co_await backoff.async_wait(use_tuple);
        continue;
      }
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto socket_executor = socket.get_executor();
      asio::co_spawn(socket_executor, session(core, beast::tcp_stream(std::move(socket))),
                     [](std::exception_ptr e) { runtime::report_escaped(e); });
    }
  };
  co_await asio::co_spawn(strand, accept_loop(core, listener, executor), asio::use_awaitable);

  {
    std::lock_guard lock(core->stop_mutex);
    core->stop = nullptr;
  }
  log::info("Server on port {} stopped", port);
  co_return Stopped{};
}

}  // namespace http
