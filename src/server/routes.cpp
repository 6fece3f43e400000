/*
 * Defines the four named GET routes and their handlers. Each handler takes the managed BasePaths
 * from the request, answers 500 when they are absent, and otherwise awaits a route body. The
 * micropython and scratch bodies send their folder's index file unchanged. The cobaltrine and
 * vexarunes bodies read it into a string and pass it through rewrite_page. A body that cannot open
 * or read the file yields nothing, which the handler hands to Outcome::from like any other result.
 */
#include "server/routes.hpp"

#include "server/rewrite.hpp"

namespace tavro {
namespace {

// Every route is a GET carrying a check on the managed BasePaths; the handlers still test the
// pointer themselves before using it.
http::Route route_info(const char* name, const char* path, http::Handler handler) {
  http::Route route;
  route.name = name;
  route.method = http::bhttp::verb::get;
  route.path = path;
  route.handler = std::move(handler);
  route.checks.push_back(http::managed_state_check<BasePaths>());
  return route;
}

}  // namespace

http::Route micropython_route_info() {
  return route_info("micropython_route", "/scripting", micropython_route_handler);
}
http::Route scratch_route_info() {
  return route_info("scratch_route", "/scratch", scratch_route_handler);
}
http::Route cobaltrine_route_info() {
  return route_info("cobaltrine_route", "/cobaltrine", cobaltrine_route_handler);
}
http::Route vexarunes_route_info() {
  return route_info("vexarunes_route", "/vexarunes", vexarunes_route_handler);
}

runtime::Task<std::optional<http::Response>> micropython_route(const BasePaths& paths,
                                                         const http::Files& files) {
  auto file = co_await http::open_file_response(files, paths.micropython_dir / http::INDEX_FILE);
  if (!file) co_return std::nullopt;
  co_return http::respond_file(std::move(*file));
}

runtime::Task<std::optional<http::Response>> scratch_route(const BasePaths& paths,
                                                         const http::Files& files) {
  auto file = co_await http::open_file_response(files, paths.scratch_dir / http::INDEX_FILE);
  if (!file) co_return std::nullopt;
  co_return http::respond_file(std::move(*file));
}

runtime::Task<std::optional<std::string>> cobaltrine_route(const BasePaths& paths, const http::Files& files,
                                                           std::uint16_t port) {
  auto page = co_await http::read_file_to_string(files, paths.cobaltrine_dir / http::INDEX_FILE);
  if (!page) co_return std::nullopt;
  co_return rewrite_page(std::move(*page), port);
}

runtime::Task<std::optional<std::string>> vexarunes_route(const BasePaths& paths, const http::Files& files,
                                                          std::uint16_t port) {
  auto page = co_await http::read_file_to_string(files, paths.vexarunes_dir / http::INDEX_FILE);
  if (!page) co_return std::nullopt;
  co_return rewrite_page(std::move(*page), port);
}

runtime::Task<http::Outcome> micropython_route_handler(http::Request& request) {
  const BasePaths* paths = http::managed_state<BasePaths>(request);
  // Without the managed BasePaths no file can be located, so the request fails with 500.
  if (!paths) co_return http::Outcome::failure(500);
  co_return http::Outcome::from(co_await micropython_route(*paths, request.files()));
}

runtime::Task<http::Outcome> scratch_route_handler(http::Request& request) {
  const BasePaths* paths = http::managed_state<BasePaths>(request);
  if (!paths) co_return http::Outcome::failure(500);
  co_return http::Outcome::from(co_await scratch_route(*paths, request.files()));
}

namespace {

// An absent page goes through Outcome::from exactly as a missing file does in the other two
// handlers; a page that was read is sent as HTML.
runtime::Task<http::Outcome> html_outcome(std::optional<std::string> page) {
  if (!page) co_return http::Outcome::from(std::nullopt);
  co_return http::Outcome::success(http::respond_html(std::move(*page)));
}

}  // namespace

runtime::Task<http::Outcome> cobaltrine_route_handler(http::Request& request) {
  const BasePaths* paths = http::managed_state<BasePaths>(request);
  if (!paths) co_return http::Outcome::failure(500);
  // The Back link takes the port this request arrived on from request.server_port(), not the port
  // resolved at start-up.
  co_return co_await html_outcome(co_await cobaltrine_route(*paths, request.files(), request.server_port()));
}

runtime::Task<http::Outcome> vexarunes_route_handler(http::Request& request) {
  const BasePaths* paths = http::managed_state<BasePaths>(request);
  if (!paths) co_return http::Outcome::failure(500);
  // Same flow as the cobaltrine handler, reading from vexarunes_dir instead.
  co_return co_await html_outcome(co_await vexarunes_route(*paths, request.files(), request.server_port()));
}

}  // namespace tavro
