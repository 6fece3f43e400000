#pragma once
// Routing: a server's routes compiled once into matching order, and the
// run of a request through them. No sockets here, so routing can be tested
// by handing it requests directly.

#include "http/error.hpp"
#include "http/path.hpp"
#include "http/response.hpp"
#include "http/route.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace http {

// The answer routing found and the name of the route that gave it.
struct Routed {
  Response response;
  std::string_view route;
};

class Router {
 public:
  // A route and the full path it is mounted at.
  struct Mounted {
    Route route;
    std::string full_path;
  };
  struct Compiled {
    Route route;
    std::string full_path;
    std::vector<detail::Segment> pattern;
    int rank;
  };

  Router() = default;

  // Gives each route its rank (its own, or the default for its path),
  // orders them by rank (mount order among equals), and refuses two routes
  // of the same rank and method that match some request alike.
  static Result<Router> compile(std::vector<Mounted> routes);

  // Tries the routes that match the request's method and path, lowest rank
  // first: a forward passes the request on, a failure answers with its
  // status, a success with its response. 404 when no route answers, 400
  // for an absolute-form target that names no host. HEAD is routed as GET;
  // an absolute-form target ("http://host/path") is routed by its path.
  // `segments` holds the decoded path segments; a connection reuses it
  // from request to request.
  runtime::Task<Routed> route(const bhttp::request_header<>& header, const StateRegistry& state,
                              std::uint16_t port, const Files& files,
                              std::vector<std::string>& segments) const;

  // The routes in matching order.
  const std::vector<Compiled>& routes() const noexcept { return routes_; }

 private:
  std::vector<Compiled> routes_;
};

// Whether two route patterns match some request path alike.
bool routes_collide(std::string_view path_a, std::string_view path_b) noexcept;

}  // namespace http
