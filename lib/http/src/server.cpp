/*
 * Collects routes and state for a server, then turns them into a shared core held by a prepared
 * server. Each mount joins a base to the route's path; prepare, callable on an rvalue, re-reads
 * the configuration, rejects duplicate state, runs every route's start-up checks against the
 * state, compiles the router and only then moves the state into the core. A shutdown handle
 * records a stop request in that core and calls its stop callback.
 */
#include "http/server.hpp"

#include "core.hpp"

#include <algorithm>
#include <mutex>

namespace http {

using detail::Core;

namespace {

// Routes are listed in the order the router tries them; a keep-alive of 0 is shown as off.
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
  for (const auto& r : core.router.routes())
    log::info("  {} {} [{}] {}", bhttp::to_string(r.route.method), r.full_path, r.rank, r.route.name);
}

// Trailing slashes of base go and exactly one joins: ("/api/", "users") and ("/api", "/users")
// both give "/api/users"; ("/api", "") gives "/api/", which compiles to the same pattern as
// "/api".
std::string join_path(std::string_view base, std::string_view path) {
  std::string full(base);
  while (!full.empty() && full.back() == '/') full.pop_back();
  if (path.empty() || path.front() != '/') full.push_back('/');
  full += path;
  return full.empty() ? "/" : full;
}

}  // namespace

// The flag is set even when no callback is installed yet; the callback is copied under the lock
// but called after its release, so it may itself take stop_mutex.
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
  // Read here only to set the log level early; prepare reads the configuration again.
  Result<Config> checked = source_.extract();
  // An invalid configuration is reported by prepare.
  if (checked) log::set_level(checked->log_level);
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

// Consumes the server: routes_ and state_ are moved out.
runtime::Task<Result<PreparedServer>> Server::prepare() && {
  Result<Config> config = source_.extract();
  if (!config) co_return config.error();
  log::set_level(config->log_level);

  auto core = std::make_shared<Core>();
  core->config = std::move(*config);

  if (!duplicate_state_.empty()) {
    co_return Error(Error::Kind::startup_check,
                    fmt::format("state of type `{}` is registered more than once",
                                duplicate_state_.front()));
  }

  // Runs before the state moves into the core, because the checks read state_; the first failing
  // check ends preparation.
  for (const Router::Mounted& m : routes_) {
    for (const StartupCheck& check : m.route.checks) {
      if (auto failure = check(state_)) {
        log::error("{}", failure->error);
        log::hint("{}", failure->hint);
        co_return Error(Error::Kind::startup_check,
                        fmt::format("route `{}`: {}", m.route.name, failure->error));
      }
    }
  }

  // Collision errors come from here.
  Result<Router> router = Router::compile(std::move(routes_));
  if (!router) co_return router.error();
  core->router = std::move(*router);

  core->state = std::move(state_);
  // Logged after compiling, so the routes show in their sorted order.
  log_summary(*core);
  co_return PreparedServer(std::move(core));
}

PreparedServer::PreparedServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}
PreparedServer::PreparedServer(PreparedServer&&) noexcept = default;
PreparedServer& PreparedServer::operator=(PreparedServer&&) noexcept = default;
PreparedServer::~PreparedServer() = default;

const Config& PreparedServer::config() const noexcept { return core_->config; }

}  // namespace http
