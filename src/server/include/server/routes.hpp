#pragma once
// The four named routes: two start pages sent as files, two rewritten.

#include "http/route.hpp"
#include "server/server.hpp"

#include <optional>
#include <string>

namespace tavro {

http::Route micropython_route_info();
http::Route scratch_route_info();
http::Route cobaltrine_route_info();
http::Route vexarunes_route_info();

runtime::Task<http::Outcome> micropython_route_handler(http::Request& request);
runtime::Task<http::Outcome> scratch_route_handler(http::Request& request);
runtime::Task<http::Outcome> cobaltrine_route_handler(http::Request& request);
runtime::Task<http::Outcome> vexarunes_route_handler(http::Request& request);

// The route bodies: nothing when the page cannot be sent. The rewritten
// pages link back to the main application on `port`.
// Files are opened the way `files` says (the serving server's runtime and
// cache).
runtime::Task<std::optional<http::Response>> micropython_route(const BasePaths& paths,
                                                               const http::Files& files);
runtime::Task<std::optional<http::Response>> scratch_route(const BasePaths& paths,
                                                           const http::Files& files);
runtime::Task<std::optional<std::string>> cobaltrine_route(const BasePaths& paths,
                                                           const http::Files& files,
                                                           std::uint16_t port);
runtime::Task<std::optional<std::string>> vexarunes_route(const BasePaths& paths,
                                                          const http::Files& files,
                                                          std::uint16_t port);

}  // namespace tavro
