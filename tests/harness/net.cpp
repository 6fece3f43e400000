/*
 * Loopback TCP helpers for tests that speak HTTP to the launcher: finding and holding ports, and a
 * small blocking HTTP/1.1 client. Connection owns one socket and a byte buffer; fill appends
 * whatever arrives before a deadline, read_response parses one response from that buffer and
 * leaves any bytes after it for the next call, and read_some and wait_closed feed the same buffer.
 * get is the one-shot form: it connects, sends a request built by request with Connection: close,
 * and reads a single response. PortHolder keeps a port bound and listening for its lifetime,
 * PortReservation keeps one only bound.
 */
#include "harness/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace harness {

namespace {

sockaddr_in make_address(const char* address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, address, &a.sin_addr) != 1) {
    throw std::runtime_error(std::string("bad address ") + address);
  }
  return a;
}

// ASCII-only case-insensitive compare for header names; different lengths are unequal at once.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Strips only spaces and tabs, as used around header values.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Binding port 0 lets the kernel choose, and getsockname reads the choice back; the port is
// released on close, so it is only likely to stay free.
std::uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  auto a = make_address(LOOPBACK, 0);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    throw std::runtime_error("cannot bind a free port");
  }
  close(fd);
  return ntohs(a.sin_port);
}

// The answer is whether a bind succeeds right now; a failed socket() reports the port as taken.
bool port_is_free(std::uint16_t port, const char* address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The same option a server sets, so a lingering TIME_WAIT does not make
  // the port look taken.
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = make_address(address, port);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Connection throws runtime_error on failure; a successful connection is closed again at once by
// its destructor.
bool can_connect(std::uint16_t port, const char* address) {
  try {
    Connection c(port, address);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

PortHolder::PortHolder(const char* address, std::uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = make_address(address, port);
  // Listening without ever accepting: connects succeed and queue up to the backlog of 16, but
  // nothing answers them.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) {
    close(fd_);
    throw std::runtime_error("cannot hold port " + std::to_string(port));
  }
}

PortHolder::~PortHolder() { close(fd_); }

PortReservation::PortReservation(const char* address) {
  auto a = make_address(address, 0);
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t length = sizeof a;
  // Bound to a kernel-chosen port without listening, so the port stays taken while the object
  // lives, yet nothing listens on it.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("cannot reserve a port");
  }
  port_ = ntohs(a.sin_port);
}

PortReservation::~PortReservation() { close(fd_); }

std::optional<std::string> Response::header(std::string_view name) const {
  // The first header whose name matches regardless of case; nullopt when none does.
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::size_t Response::header_count(std::string_view name) const {
  std::size_t n = 0;
  // Counts repeats, so a header sent twice gives 2.
  for (const auto& h : headers) n += iequals(h.first, name) ? 1 : 0;
  return n;
}

Connection::Connection(std::uint16_t port, const char* address) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  // TCP_NODELAY makes small writes leave at once instead of being held back and merged.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A peer that stops reading must not hang a test in send().
  const timeval send_timeout{10, 0};
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  auto a = make_address(address, port);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // errno is saved before close can overwrite it.
    const int e = errno;
    close(fd_);
    fd_ = -1;
    throw std::runtime_error("connect to " + std::string(address) + ":" + std::to_string(port) +
                             ": " + std::strerror(e));
  }
}

// The moved-from object gets -1 so its destructor does not close the socket now owned here.
Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      error_(std::move(other.error_)) {}

Connection::~Connection() {
  if (fd_ >= 0) close(fd_);
}

void Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes writing to a closed peer return an error instead of raising SIGPIPE in
    // the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // An error, or the 10 s send timeout, ends the send quietly; the rest is dropped and the
    // failure shows when reading.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Connection::shutdown_write() { shutdown(fd_, SHUT_WR); }

void Connection::abort() {
  // Linger on with a zero time makes close reset the connection instead of closing it gracefully,
  // discarding unsent data.
  const linger reset{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd_);
  fd_ = -1;
}

namespace {

// Milliseconds left until `deadline` for poll(), rounded up so that a short
// wait is a real wait, and never below zero so that an expired one still
// looks once.
int poll_timeout(std::chrono::steady_clock::time_point deadline) {
  // For example 0.3 ms left becomes 1 ms, and a deadline already passed becomes 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

}  // namespace

// At most one recv per call; data means at least one byte was appended, timeout that nothing
// became readable before the deadline.
Connection::Fill Connection::fill(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int r = poll(&p, 1, poll_timeout(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Fill::timeout;
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fill::closed;  // EOF or reset
    buffer_.append(buf, static_cast<std::size_t>(n));
    return Fill::data;
  }
}

// head is for replies to HEAD: the body is not read even when Content-Length is present.
std::optional<Response> Connection::read_response(std::chrono::milliseconds timeout, bool head) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  error_.clear();
  // The message includes the buffered byte count, to show how far the response got.
  auto fail = [&](Fill f, const char* where) -> std::optional<Response> {
    error_ = std::string(f == Fill::timeout ? "timed out" : "connection closed") + " while reading " +
             where + " (" + std::to_string(buffer_.size()) + " bytes buffered)";
    return std::nullopt;
  };

  std::size_t end;
  // Reads until the blank line that ends the head; bytes after it stay buffered as the start of
  // the body.
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (auto f = fill(deadline); f != Fill::data) return fail(f, "the head");
  }
  Response r;
  const std::string head_text = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);

  std::size_t pos = head_text.find("\r\n");
  const std::string status_line = head_text.substr(0, pos);
  // "HTTP/1.1 200 OK" gives version "HTTP/1.1", status 200, reason "OK"; "HTTP/1.1 200" still
  // parses, because substr clamps the huge length to the end, and leaves the reason empty.
  const auto sp1 = status_line.find(' ');
  const auto sp2 = status_line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos) {
    error_ = "malformed status line: " + status_line;
    return std::nullopt;
  }
  r.version = status_line.substr(0, sp1);
  // atoi gives 0 for a status that is not a number.
  r.status = std::atoi(status_line.substr(sp1 + 1, sp2 - sp1 - 1).c_str());
  if (sp2 != std::string::npos) r.reason = status_line.substr(sp2 + 1);
  // pos sits on the CRLF before each header line; the line runs to the next CRLF or the end, and
  // lines without a colon are skipped.
  while (pos != std::string::npos) {
    const auto next = head_text.find("\r\n", pos + 2);
    const std::string line = head_text.substr(pos + 2, next == std::string::npos ? std::string::npos
                                                                                  : next - pos - 2);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      r.headers.emplace_back(line.substr(0, colon), trim(std::string_view(line).substr(colon + 1)));
    }
    pos = next;
  }

  // 1xx, 204 and 304 responses never carry a body.
  if (head || r.status / 100 == 1 || r.status == 204 || r.status == 304) return r;

  const auto te = r.header("Transfer-Encoding");
  // Chunked encoding takes precedence over Content-Length.
  if (te && te->find("chunked") != std::string::npos) {
    for (;;) {
      std::size_t eol;
      while ((eol = buffer_.find("\r\n")) == std::string::npos) {
        if (auto f = fill(deadline); f != Fill::data) return fail(f, "a chunk size");
      }
      // The size is hex, so "1a" means 26 bytes; each chunk's data is followed by CRLF, hence the
      // size + 2 below.
      const std::size_t size = std::stoul(buffer_.substr(0, eol), nullptr, 16);
      buffer_.erase(0, eol + 2);
      if (size == 0) {
        // Trailers end with a blank line.
        std::size_t t;
        while ((t = buffer_.find("\r\n")) == std::string::npos) {
          if (auto f = fill(deadline); f != Fill::data) return fail(f, "the trailer");
        }
        // Each non-empty trailer line is dropped until the blank line (t == 0) is at the front of
        // the buffer.
        while (t != 0) {
          buffer_.erase(0, t + 2);
          while ((t = buffer_.find("\r\n")) == std::string::npos) {
            if (auto f = fill(deadline); f != Fill::data) return fail(f, "the trailer");
          }
        }
        buffer_.erase(0, 2);
        return r;
      }
      while (buffer_.size() < size + 2) {
        if (auto f = fill(deadline); f != Fill::data) return fail(f, "a chunk");
      }
      r.body.append(buffer_, 0, size);
      buffer_.erase(0, size + 2);
    }
  }
  // Exactly that many bytes; anything beyond stays buffered for a following response.
  if (const auto cl = r.header("Content-Length")) {
    const std::size_t size = std::stoull(*cl);
    while (buffer_.size() < size) {
      if (auto f = fill(deadline); f != Fill::data) return fail(f, "the body");
    }
    r.body = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return r;
  }
  // Delimited by the end of the connection.
  for (;;) {
    // With neither header the body ends only when the peer closes; a timeout fails.
    const auto f = fill(deadline);
    if (f == Fill::closed) break;
    if (f == Fill::timeout) return fail(f, "a body delimited by close");
  }
  r.body = std::move(buffer_);
  buffer_.clear();
  return r;
}

// At most one read; returns the number of new bytes, 0 on timeout or close.
std::size_t Connection::read_some(std::chrono::milliseconds timeout) {
  const auto before = buffer_.size();
  fill(std::chrono::steady_clock::now() + timeout);
  return buffer_.size() - before;
}

// True once the peer has closed; bytes that arrive meanwhile are kept in the buffer.
bool Connection::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // POLLRDHUP reports the peer's close even behind unread bytes, so a
    // peer that answered and then closed counts as closed, and a peer that
    // keeps sending cannot hold the wait past its deadline.
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    const int r = poll(&p, 1, poll_timeout(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    if (r == 0) return false;
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;  // EOF or reset
    buffer_.append(buf, static_cast<std::size_t>(n));
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

// Each extra header must end in CRLF; the final CRLF ends the head. request("GET", "/", "") gives
// "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n".
std::string request(std::string_view method, std::string_view target,
                    std::string_view extra_headers) {
  std::string r;
  r.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: localhost\r\n");
  r.append(extra_headers).append("\r\n");
  return r;
}

Response get(std::uint16_t port, std::string_view target, std::string_view extra_headers) {
  Connection c(port);
  // Connection: close asks the server to end the connection after answering.
  std::string headers = "Connection: close\r\n";
  headers.append(extra_headers);
  c.send(request("GET", target, headers));
  auto r = c.read_response();
  if (!r) throw std::runtime_error("GET " + std::string(target) + ": " + c.error());
  return std::move(*r);
}

}  // namespace harness
