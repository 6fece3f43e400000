#pragma once
// TCP on the loopback interface for tests: free ports, connection probes, a
// listener that holds a port, and a raw HTTP/1.1 client that sends exactly
// the bytes it is given (malformed ones included) and reads whole
// responses, one after another on a kept-alive connection.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harness {

inline constexpr const char* LOOPBACK = "127.0.0.1";

// A port that was free on 127.0.0.1 a moment ago (the kernel's pick for
// port 0). Another process may take it before the test binds it, so
// callers that start a server retry on a bind clash.
std::uint16_t free_port();

// Whether `port` on `address` can be bound right now.
bool port_is_free(std::uint16_t port, const char* address = LOOPBACK);

// Whether a TCP connection to address:port is accepted.
bool can_connect(std::uint16_t port, const char* address = LOOPBACK);

// Holds a listening socket on address:port until destroyed.
class PortHolder {
 public:
  PortHolder(const char* address, std::uint16_t port);  // throws when it cannot bind
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

 private:
  int fd_ = -1;
};

// A port on address that no other program can take and where nothing
// answers: bound without listening (and without SO_REUSEADDR, which would
// let another socket bind beside it), so a connection is refused. For
// tests that need a port where a server is certain never to come up.
class PortReservation {
 public:
  explicit PortReservation(const char* address = LOOPBACK);  // throws when it cannot bind
  ~PortReservation();
  PortReservation(const PortReservation&) = delete;
  PortReservation& operator=(const PortReservation&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct Response {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (ASCII case does not count).
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

class Connection {
 public:
  // Throws std::runtime_error when the connection is refused.
  explicit Connection(std::uint16_t port, const char* address = LOOPBACK);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;

  // Sends the bytes as they are. A peer that has already closed (or reset)
  // the connection, or stopped reading for 10 s, is not an error here:
  // reading tells what it answered.
  void send(std::string_view bytes);
  void shutdown_write();
  // Closes with a reset (RST) instead of an orderly close.
  void abort();

  // Reads one whole response (Content-Length, chunked or until close; no
  // body for HEAD, 1xx, 204 and 304). nullopt when the peer closed or reset
  // the connection before a complete response, or at the timeout; `error()`
  // then tells which.
  std::optional<Response> read_response(
      std::chrono::milliseconds timeout = std::chrono::seconds(30), bool head = false);

  // Reads a few body bytes (at least one) without waiting for the rest.
  std::size_t read_some(std::chrono::milliseconds timeout);

  // True when the peer closes the connection (EOF or reset) within the
  // timeout; bytes that arrive meanwhile are kept for read_response.
  bool wait_closed(std::chrono::milliseconds timeout);

  const std::string& error() const { return error_; }

 private:
  enum class Fill { data, closed, timeout };
  Fill fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  std::string error_;
};

// One request on a fresh connection with "Connection: close". Throws
// std::runtime_error, with what went wrong, when no whole response comes.
Response get(std::uint16_t port, std::string_view target,
                            std::string_view extra_headers = {});

// "GET <target> HTTP/1.1" with Host, the extra header lines (each ending
// in CRLF) and the blank line.
std::string request(std::string_view method, std::string_view target,
                    std::string_view extra_headers = {});

}  // namespace harness
