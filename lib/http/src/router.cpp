/*
 * Orders mounted routes by rank into a table, refuses two routes of one method and rank that can
 * match the same path, and sends each request through that table. route() reduces the target to
 * decoded segments, serves HEAD with GET routes and runs the handler of each matching route in
 * turn until one succeeds or fails; a handler that forwards passes the request on.
 */
#include "http/router.hpp"

#include <algorithm>

namespace http {

using detail::compile;
using detail::match;
using detail::overlap;
using detail::split_path;

// Lower ranks are tried first, so fixed paths (-9) come before parameterised ones (-5).
int default_rank(std::string_view path) noexcept {
  return path.find('<') == std::string_view::npos ? -9 : -5;
}

// Compares path shapes only; method and rank play no part.
bool routes_collide(std::string_view a, std::string_view b) noexcept {
  return overlap(compile(a), compile(b));
}

Result<Router> Router::compile(std::vector<Mounted> mounted) {
  Router router;
  router.routes_.reserve(mounted.size());
  for (Mounted& m : mounted) {
    // An explicit rank on the route wins over the default.
    const int rank = m.route.rank.value_or(default_rank(m.full_path));
    std::vector<detail::Segment> pattern = detail::compile(m.full_path);
    router.routes_.push_back({std::move(m.route), std::move(m.full_path), std::move(pattern), rank});
  }
  std::vector<Compiled>& routes = router.routes_;
  // Stable, so routes of equal rank keep their mount order.
  std::stable_sort(routes.begin(), routes.end(),
                   [](const auto& a, const auto& b) { return a.rank < b.rank; });

  for (std::size_t i = 0; i < routes.size(); ++i) {
    for (std::size_t j = i + 1; j < routes.size(); ++j) {
      const auto& a = routes[i];
      const auto& b = routes[j];
      // Routes of different ranks may overlap, as the lower rank is simply tried first. Only the
      // first colliding pair is reported.
      if (a.rank == b.rank && a.route.method == b.route.method && overlap(a.pattern, b.pattern)) {
        return Error(Error::Kind::collision,
                     fmt::format("`{}` ({} {} rank {}) and `{}` ({} {} rank {}) match the same requests",
                                 a.route.name, bhttp::to_string(a.route.method), a.full_path, a.rank,
                                 b.route.name, bhttp::to_string(b.route.method), b.full_path, b.rank));
      }
    }
  }
  return router;
}

runtime::Task<Routed> Router::route(const bhttp::request_header<>& header,
                                    const StateRegistry& state, std::uint16_t port,
                                    const Files& files, std::vector<std::string>& store) const {
  const std::optional<std::string_view> target_path = detail::target_path(header.target());
  // A target whose absolute form has an empty host.
  if (!target_path) co_return Routed{error_response(400), "invalid target"};
  const std::string_view path = *target_path;
  // segments point into store, which therefore must not change while this request is routed.
  const std::span<const std::string> segments = split_path(path, store);
  const bhttp::verb method =
      header.method() == bhttp::verb::head ? bhttp::verb::get : header.method();
  Request request(header, path, segments, state, port, files);

  for (const Compiled& entry : routes_) {
    if (entry.route.method != method) continue;
    // tail is where a rest begins, or the segment count when the route has none.
    const std::optional<std::size_t> tail = match(entry.pattern, segments);
    if (!tail) continue;
    request.enter_route(entry.route.name, *tail);
    Outcome outcome = co_await entry.route.handler(request);
    switch (outcome.kind()) {
      case Outcome::Kind::forward:
        log::debug("`{}` forwarded {}", entry.route.name, path);
        // Forwarding moves on to the next route, of higher rank number or later mount order.
        continue;
      case Outcome::Kind::success:
        co_return Routed{std::move(*outcome.response()), entry.route.name};
      case Outcome::Kind::failure:
        if (outcome.absent())
          log::warn("`{}` gave no response for {}; answering 404", entry.route.name, path);
        co_return Routed{error_response(outcome.status()), entry.route.name};
    }
  }
  // Reached when no route matched the method and path, or every match forwarded.
  co_return Routed{error_response(404), "no matching route"};
}

}  // namespace http
