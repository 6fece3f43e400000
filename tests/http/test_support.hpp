#pragma once
// What the server tests share: a temporary folder tree, a capture of the
// server's log, a server running on its own runtime, and a plain HTTP client
// over real TCP on 127.0.0.1.

#include "http/log.hpp"
#include "http/server.hpp"
#include "runtime/fatal.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("tavro-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path write(const fs::path& rel, std::string_view content) const {
    const fs::path full = path_ / rel;
    fs::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
    return full;
  }
  fs::path mkdir(const fs::path& rel) const {
    fs::create_directories(path_ / rel);
    return path_ / rel;
  }

 private:
  fs::path path_;
};

// Collects the server's log lines while it lives.
class LogCapture {
 public:
  LogCapture() { http::log::set_sink(&LogCapture::take, this); }
  ~LogCapture() { http::log::reset_sink(); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(std::string_view text) const {
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  std::string all() const {
    std::string out;
    for (const auto& l : lines()) out += l;
    return out;
  }

 private:
  static void take(std::string_view line, void* self) {
    auto* capture = static_cast<LogCapture*>(self);
    std::lock_guard lock(capture->mutex_);
    capture->lines_.emplace_back(line);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Removes every TAVRO_HTTP_ variable for the test's duration so that the
// machine's environment cannot change what a test sees.
class CleanHttpEnv {
 public:
  CleanHttpEnv() { clear(); }
  ~CleanHttpEnv() { clear(); }
  static void clear() {
    for (const char* key : {"TAVRO_HTTP_CONFIG", "TAVRO_HTTP_PROFILE", "TAVRO_HTTP_PORT",
                            "TAVRO_HTTP_ADDRESS", "TAVRO_HTTP_WORKERS", "TAVRO_HTTP_LOG_LEVEL",
                            "TAVRO_HTTP_KEEP_ALIVE", "TAVRO_HTTP_HEADER_LIMIT",
                            "TAVRO_HTTP_SERVER_NAME"})
      ::unsetenv(key);
    // A tavro-http.toml in the test's working directory must not count.
    ::setenv("TAVRO_HTTP_CONFIG", "/nonexistent/tavro-http.toml", 1);
  }
};

// The standard sources with the test's address and an ephemeral port.
inline http::ConfigSource test_config() {
  return http::ConfigSource::standard().merge("address", "127.0.0.1").merge("port", 0);
}

// Runs `task` to its end on the calling thread, for results that have no
// default value (Runtime::block_on needs one).
template <class T>
T run_task(runtime::Task<T> task) {
  auto wrap = [](runtime::Task<T>* inner) -> runtime::Task<std::optional<T>> {
    co_return co_await std::move(*inner);
  };
  return std::move(*runtime::Runtime::block_on(wrap(&task)));
}

// A prepared server serving on a runtime of its own until destroyed.
class RunningServer {
 public:
  explicit RunningServer(http::Server server)
      : rt_(runtime::Options{.workers = 2, .blocking_threads = 2, .name = "test"}) {
    std::promise<std::uint16_t> bound;
    auto future = bound.get_future();
    auto task = [](RunningServer* self, http::Server server,
                   std::promise<std::uint16_t> bound) -> runtime::Task<void> {
      http::Result<http::PreparedServer> prepared = co_await std::move(server).prepare();
      if (!prepared) {
        bound.set_exception(std::make_exception_ptr(
            std::runtime_error(prepared.error().diagnostic())));
        co_return;
      }
      {
        std::lock_guard lock(self->mutex_);
        self->shutdown_.emplace(prepared->shutdown_handle());
      }
      auto on_bound = [&bound](std::uint16_t port) { bound.set_value(port); };
      http::Result<http::Stopped> stopped = co_await std::move(*prepared).serve(self->rt_, on_bound);
      if (!stopped) stopped.error().report();
    };
    rt_.spawn(task(this, std::move(server), std::move(bound)));
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      throw std::runtime_error("server did not start");
    port_ = future.get();
  }
  ~RunningServer() {
    std::lock_guard lock(mutex_);
    if (shutdown_) shutdown_->notify();
  }
  std::uint16_t port() const { return port_; }

 private:
  runtime::Runtime rt_;
  std::mutex mutex_;
  std::optional<http::ShutdownHandle> shutdown_;
  std::uint16_t port_ = 0;
};

struct Reply {
  unsigned status = 0;
  // Every header line in the order sent, repeats included: a header sent
  // twice is a fault that a map keyed by name would hide.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool closed_after = false;  // the server closed the connection

  static bool same_name(std::string_view a, std::string_view b) {
    return boost::beast::iequals(a, b);
  }
  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& h : headers) n += same_name(h.first, name) ? 1 : 0;
    return n;
  }
  bool has(std::string_view name) const { return count(name) > 0; }
  // The value, or the repeated values joined as a recipient would combine
  // them, so that a comparison with the one expected value fails on a
  // repeat.
  std::string header(std::string_view name) const {
    std::string out;
    bool first = true;
    for (const auto& [n, v] : headers) {
      if (!same_name(n, name)) continue;
      if (!first) out += ", ";
      out += v;
      first = false;
    }
    return out;
  }
};

// Sends `raw` as is and reads one response.
// With `check_close`, also learns whether the server then closes the
// connection (wait for that only where it is expected).
inline Reply send_raw(std::uint16_t port, std::string_view raw, bool head = false,
                      bool check_close = false) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer(raw.data(), raw.size()));
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.skip(head);
  parser.body_limit(64 * 1024 * 1024);
  bhttp::read(socket, buffer, parser);
  Reply reply;
  const auto& res = parser.get();
  reply.status = res.result_int();
  for (const auto& field : res)
    reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  reply.body = res.body();
  if (!check_close) return reply;
  // Whether the server closes: a further read ends at once with EOF.
  char byte;
  boost::system::error_code ec;
  socket.read_some(asio::buffer(&byte, 1), ec);
  reply.closed_after = ec == asio::error::eof || ec == asio::error::connection_reset;
  return reply;
}

inline Reply get(std::uint16_t port, std::string_view target) {
  return send_raw(port, "GET " + std::string(target) +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

inline Reply head(std::uint16_t port, std::string_view target) {
  return send_raw(port,
                  "HEAD " + std::string(target) +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                  true);
}

inline void expect_security_headers(const Reply& reply) {
  EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(reply.header("Permissions-Policy"), "interest-cohort=()");
  for (const char* name : {"X-Content-Type-Options", "X-Frame-Options", "Permissions-Policy"})
    EXPECT_EQ(reply.count(name), 1u) << name << " is sent more than once";
}

}  // namespace testing_support
