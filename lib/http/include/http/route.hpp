#pragma once
// Requests, route outcomes, routes and managed state.

#include "http/files.hpp"
#include "http/log.hpp"
#include "http/response.hpp"
#include "runtime/runtime.hpp"
#include "support/type_map.hpp"
#include "support/type_name.hpp"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Values the server holds for route handlers, one per type. Written before
// the server is prepared, read-only afterwards, so lookups take no lock.
using StateRegistry = support::TypeMap;

class Request {
 public:
  Request(const bhttp::request_header<>& header, std::string_view path,
          std::span<const std::string> segments, const StateRegistry& state,
          std::uint16_t server_port, const Files& files)
      : header_(header), path_(path), segments_(segments), state_(state), port_(server_port),
        files_(files) {}

  bhttp::verb method() const noexcept { return header_.method(); }
  // As sent: in origin form ("/a?q") or absolute form ("http://host/a?q").
  std::string_view target() const noexcept { return header_.target(); }
  // The target's path without its query, as sent (not decoded): in
  // absolute form, what follows the authority ("/" when nothing does).
  std::string_view path() const noexcept { return path_; }
  // The path's non-empty segments, percent-decoded.
  std::span<const std::string> segments() const noexcept { return segments_; }
  // The segments that the matched route's trailing "<name..>" took.
  std::span<const std::string> tail() const noexcept { return segments_.subspan(tail_start_); }
  const bhttp::request_header<>& header() const noexcept { return header_; }
  const StateRegistry& state() const noexcept { return state_; }
  // The port the server listens on (the one the system chose for port 0).
  std::uint16_t server_port() const noexcept { return port_; }
  std::string_view route_name() const noexcept { return route_name_; }
  // How the serving server opens files: for handlers that answer with one.
  const Files& files() const noexcept { return files_; }
  // The path below a folder that the tail names, as text ("a/b.css"), or
  // nothing when the tail holds a refused segment (see relative_file_name).
  // Worked out once for each tail: the file servers that a request passes
  // through are mostly mounted alike, so they see the same one, and a long
  // target would otherwise be joined again by each.
  const std::optional<std::string>& tail_file_name();

  // Set by the router before it calls a route's handler.
  void enter_route(std::string_view name, std::size_t tail_start) noexcept {
    route_name_ = name;
    tail_start_ = std::min(tail_start, segments_.size());
  }

 private:
  const bhttp::request_header<>& header_;
  std::string_view path_;
  std::span<const std::string> segments_;
  const StateRegistry& state_;
  std::uint16_t port_;
  const Files& files_;
  std::string_view route_name_;
  std::size_t tail_start_ = 0;
  struct TailFileName {
    std::size_t tail_start;
    std::optional<std::string> name;
  };
  std::optional<TailFileName> tail_file_name_;
};

class Outcome {
 public:
  enum class Kind { success, failure, forward };

  static Outcome success(Response response) {
    Outcome o(Kind::success, response.status());
    o.response_.emplace(std::move(response));
    return o;
  }
  static Outcome failure(unsigned status) { return Outcome(Kind::failure, status); }
  static Outcome forward() { return Outcome(Kind::forward, 0); }
  // A handler that had nothing to send: the server logs it and answers 404.
  static Outcome from(std::optional<Response> response) {
    if (response) return success(std::move(*response));
    Outcome o(Kind::failure, 404);
    o.absent_ = true;
    return o;
  }

  Kind kind() const noexcept { return kind_; }
  unsigned status() const noexcept { return status_; }
  bool absent() const noexcept { return absent_; }
  std::optional<Response>& response() noexcept { return response_; }

 private:
  Outcome(Kind kind, unsigned status) : kind_(kind), status_(status) {}
  Kind kind_;
  unsigned status_;
  bool absent_ = false;
  std::optional<Response> response_;
};

using Handler = std::function<runtime::Task<Outcome>(Request&)>;

// A start-up check objects with an error line and a hint line.
struct CheckFailure {
  std::string error;
  std::string hint;
};
using StartupCheck = std::function<std::optional<CheckFailure>(const StateRegistry&)>;

// A route. The path is relative to the base it is mounted at; a segment
// "<name>" matches any one segment and a last segment "<name..>" any number
// of them, none included. Without a rank, a path of fixed segments gets -9
// and one with parameters -5; lower ranks are tried first.
struct Route {
  std::string name;
  bhttp::verb method = bhttp::verb::get;
  std::string path;
  std::optional<int> rank;
  Handler handler;
  std::vector<StartupCheck> checks;
};

int default_rank(std::string_view path) noexcept;

// The check that belongs to managed_state<T>: the server must hold a T.
template <class T>
StartupCheck managed_state_check() {
  return [](const StateRegistry& state) -> std::optional<CheckFailure> {
    if (state.contains(typeid(T))) return std::nullopt;
    return CheckFailure{
        fmt::format("server is being launched with unmanaged state of type `{}`", support::type_name<T>()),
        fmt::format("state of type `{}` must be registered with the server through `manage`",
                    support::type_name<T>())};
  };
}

// The request guard for managed state: the registered T, or null after an
// error line naming the type and a warning that the guard failed (the route
// then answers 500).
template <class T>
const T* managed_state(const Request& request) {
  if (const T* value = request.state().get<T>()) return value;
  log::error("missing managed state of type `{}`", support::type_name<T>());
  log::warn("request guard for `{}` failed in route `{}`", support::type_name<T>(), request.route_name());
  return nullptr;
}

}  // namespace http
