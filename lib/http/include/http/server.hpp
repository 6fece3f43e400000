#pragma once
// The server: built from a configuration, given managed state and routes,
// prepared (configuration, routes and start-up checks are checked), then
// served on the runtime it is given.

#include "http/config.hpp"
#include "http/error.hpp"
#include "http/file_server.hpp"
#include "http/route.hpp"
#include "http/router.hpp"
#include "support/type_name.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace http {

namespace detail {
struct Core;
}

class PreparedServer;

// Ends serving: the listener closes, open connections finish on their own.
class ShutdownHandle {
 public:
  void notify() const;

 private:
  friend class PreparedServer;
  explicit ShutdownHandle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::Core> core_;
};

struct Stopped {};

// Connections a server keeps open at most in a process that may hold
// `descriptor_limit` descriptors. Each connection may hold two (its socket
// and a file it sends); a quarter of the budget stays with the rest of the
// program (a GUI toolkit and web engine abort the process when they cannot
// make a descriptor) and the open-file cache has its own share. Beyond a
// few thousand, idle connections only cost memory. Read from the limit in
// force when the server starts serving.
std::size_t connection_cap(std::uint64_t descriptor_limit) noexcept;

class PreparedServer {
 public:
  PreparedServer(PreparedServer&&) noexcept;
  PreparedServer& operator=(PreparedServer&&) noexcept;
  ~PreparedServer();

  const Config& config() const noexcept;
  ShutdownHandle shutdown_handle() const { return ShutdownHandle(core_); }

  // Binds the listener at the configured address and port, calls `on_bound`
  // with the bound port as soon as connections are accepted, and serves
  // until shut down: connections on the lanes of `rt`, files opened on its
  // blocking threads. A listener that cannot be bound is logged and yields
  // a bind error whose abort message is "aborting due to socket bind error".
  runtime::Task<Result<Stopped>> serve(runtime::Runtime& rt,
                                       std::function<void(std::uint16_t)> on_bound = {}) &&;

 private:
  friend class Server;
  explicit PreparedServer(std::shared_ptr<detail::Core> core);
  std::shared_ptr<detail::Core> core_;
};

class Server {
 public:
  // The new server has no routes and no managed state; the log follows the
  // configuration's log level from here on.
  static Server create(ConfigSource config) { return Server(std::move(config)); }
  explicit Server(ConfigSource config);
  Server(Server&&) noexcept;
  ~Server();

  // Holds `value` for route handlers; one value per type.
  template <class T>
  Server& manage(T value) {
    if (!state_.add(std::move(value))) duplicate_state_.emplace_back(support::type_name<T>());
    return *this;
  }
  bool manages(const std::type_info& type) const noexcept { return state_.contains(type); }

  Server& mount(std::string_view base, Route route);
  Server& mount(std::string_view base, std::vector<Route> routes);

  // Checks the configuration, the routes (collisions) and their start-up
  // checks, and logs the launch summary.
  runtime::Task<Result<PreparedServer>> prepare() &&;

 private:
  ConfigSource source_;
  StateRegistry state_;
  std::vector<Router::Mounted> routes_;
  std::vector<std::string> duplicate_state_;
};

}  // namespace http
