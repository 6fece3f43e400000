#include "http/server.hpp"

#include "http/path.hpp"

#include "open_files.hpp"

#include "runtime/fatal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/optional/optional.hpp>

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <optional>
#include <system_error>

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

using detail::Segment;
using detail::compile;
using detail::match;
using detail::overlap;
using detail::split_path;

namespace {

// Bodies are never handed to routes; they are read only to keep the
// connection usable, up to this size.
constexpr std::uint64_t BODY_LIMIT = 1024 * 1024;
// A response is given up when the peer takes no byte of it for this long;
// a slow but steady reader may take as long as it needs.
constexpr std::chrono::seconds WRITE_TIMEOUT{30};
constexpr std::chrono::seconds IDLE_TIMEOUT_WITHOUT_KEEP_ALIVE{5};
// After an error answer the connection is closed; what the peer still sends
// meanwhile is read and dropped for this long first, since closing with
// unread bytes resets the connection and can destroy the answer before the
// peer has read it.
constexpr std::chrono::seconds LINGER_BEFORE_CLOSE{2};
// The shortest rest of a chunked body: the last chunk and the blank line.
constexpr std::size_t LAST_CHUNK_SIZE = 5;  // "0\r\n\r\n"

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct SecurityHeader {
  std::string_view name;
  std::string_view value;
};
constexpr SecurityHeader SECURITY_HEADERS[] = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "SAMEORIGIN"},
    {"Permissions-Policy", "interest-cohort=()"},
};

// A request body type that drops its bytes as the parser hands them over:
// a connection holds no more of a body than one read of it.
struct DiscardBody {
  struct value_type {};

  struct reader {
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type&) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }

    void finish(beast::error_code& ec) { ec = {}; }
  };
};

using RequestParser = bhttp::request_parser<DiscardBody>;

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == (y >= 'A' && y <= 'Z' ? y - 'A' + 'a' : y);
  });
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a request's framing can be trusted, once its header is read; 0
// when it can, else the status of the refusal. The body of a request
// refused here is never read, so that its bytes can never be taken for a
// request of their own.
unsigned framing_refusal(const bhttp::request_header<>& header) {
  const auto fields = header.equal_range(bhttp::field::transfer_encoding);
  if (fields.first == fields.second) return 0;
  // Two ways to find the end of the body disagree (or may), and HTTP/1.0
  // has no transfer codings at all.
  if (header.count(bhttp::field::content_length) > 0 || header.version() < 11) return 400;
  // The codings of every field line in order: the body's length is known
  // only when chunked is the last one and comes once. Bodies are dropped
  // unread, so the other standard codings need no decoder; one this server
  // does not know is refused as not implemented.
  static constexpr std::string_view KNOWN[] = {"gzip", "x-gzip", "deflate", "compress",
                                               "x-compress"};
  std::size_t codings = 0;
  std::size_t chunked = 0;
  bool last_is_chunked = false;
  bool unknown = false;
  for (auto field = fields.first; field != fields.second; ++field) {
    std::string_view rest = field->value();
    while (!rest.empty()) {
      const std::size_t comma = std::min(rest.find(','), rest.size());
      std::string_view element = trim_blanks(rest.substr(0, comma));
      rest.remove_prefix(std::min(comma + 1, rest.size()));
      if (element.empty()) continue;
      const std::string_view name = trim_blanks(element.substr(0, element.find(';')));
      if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) return 400;
      ++codings;
      last_is_chunked = iequals(name, "chunked");
      if (last_is_chunked) {
        ++chunked;
      } else if (std::none_of(std::begin(KNOWN), std::end(KNOWN),
                              [&](std::string_view k) { return iequals(name, k); })) {
        unknown = true;
      }
    }
  }
  if (unknown) return 501;
  if (codings == 0 || !last_is_chunked || chunked != 1) return 400;
  return 0;
}

bool expects_continue(const bhttp::request_header<>& header) {
  return header.version() >= 11 && iequals(header[bhttp::field::expect], "100-continue");
}

}  // namespace

namespace detail {

struct CompiledRoute {
  Route route;
  std::string full_path;
  std::vector<Segment> pattern;
  int rank;
};

struct Core {
  Config config;
  StateRegistry state;
  std::vector<CompiledRoute> routes;  // in matching order
  std::atomic<std::uint16_t> bound_port{0};

  std::mutex stop_mutex;
  bool stop_requested = false;
  std::function<void()> stop;  // closes the listener on its strand
};

}  // namespace detail

using detail::Core;

namespace {

using Clock = std::chrono::steady_clock;

// One connection: its socket and what it reuses from request to request.
// It lives on one lane, so its handlers never run at the same time.
struct Connection {
  Connection(std::shared_ptr<const Core> core, tcp::socket socket)
      : core(std::move(core)), socket(std::move(socket)), timer(this->socket.get_executor()),
        input(this->core->config.header_limit + INPUT_SLACK) {}

  // Room for one read beyond a header at its limit.
  static constexpr std::size_t INPUT_SLACK = 64 * 1024;

  std::shared_ptr<const Core> core;
  tcp::socket socket;
  // Ends a wait on the socket at `deadline`. It is set lazily: moving the
  // deadline later (every request) costs nothing, the timer just finds
  // the new deadline when it fires and sleeps on.
  asio::steady_timer timer;
  Clock::time_point deadline{};
  std::optional<Clock::time_point> timer_at;
  unsigned timer_generation = 0;
  bool waiting = false;
  bool timed_out = false;

  beast::flat_buffer input;
  std::string output;
  std::vector<std::string> segments;
};

void start_timer(const std::shared_ptr<Connection>& c, Clock::time_point at);

void on_timer(const std::shared_ptr<Connection>& c, unsigned generation) {
  if (generation != c->timer_generation) return;  // re-set since
  c->timer_at.reset();
  if (!c->waiting || !c->socket.is_open()) return;
  if (Clock::now() < c->deadline) {
    start_timer(c, c->deadline);
    return;
  }
  c->timed_out = true;
  beast::error_code ignored;
  c->socket.cancel(ignored);
}

void start_timer(const std::shared_ptr<Connection>& c, Clock::time_point at) {
  c->timer_at = at;
  const unsigned generation = ++c->timer_generation;
  c->timer.expires_at(at);
  c->timer.async_wait(
      [c, generation](const beast::error_code&) { on_timer(c, generation); });
}

// Waits until the socket is ready for `what`, until `deadline` at most.
runtime::Task<beast::error_code> wait_socket(const std::shared_ptr<Connection>& c,
                                             tcp::socket::wait_type what,
                                             Clock::time_point deadline) {
  c->deadline = deadline;
  if (!c->timer_at || *c->timer_at > c->deadline) start_timer(c, c->deadline);
  c->waiting = true;
  auto [ec] = co_await c->socket.async_wait(what, use_tuple);
  c->waiting = false;
  if (c->timed_out) co_return beast::error::timeout;
  co_return ec;
}

// Reads until `parser` holds a whole request, or only its header with
// `header_only`; all of it must arrive before `deadline` however it
// trickles in. Bytes that arrive with it (the body, pipelined requests)
// stay in the connection's input.
runtime::Task<beast::error_code> read_request(const std::shared_ptr<Connection>& c,
                                              RequestParser& parser, bool header_only,
                                              Clock::time_point deadline) {
  beast::flat_buffer& input = c->input;
  const int fd = c->socket.native_handle();
  // The parser is fed again only with more than it last found too little.
  // Within a chunked body it wants the whole rest of a chunk header that
  // it has begun: fed "0\r\n" and then one byte more, the parser of this
  // Boost version fails an assertion (and a build with assertions aborts),
  // though no chunked body can end in fewer bytes than the last chunk.
  std::size_t wanted = 1;
  for (;;) {
    if (parser.is_done() || (header_only && parser.is_header_done()))
      co_return beast::error_code{};
    if (input.size() >= wanted) {
      beast::error_code ec;
      const std::size_t used = parser.put(input.data(), ec);
      input.consume(used);
      if (!ec) {
        wanted = used > 0 ? 1 : input.size() + 1;
        continue;
      }
      if (ec != bhttp::error::need_more) co_return ec;
      wanted = input.size() + 1;
      if (parser.is_header_done() && parser.chunked())
        wanted = std::max(wanted, LAST_CHUNK_SIZE);
    }
    const std::size_t room = std::min<std::size_t>(16 * 1024, input.max_size() - input.size());
    if (room == 0) co_return bhttp::error::buffer_overflow;
    const auto space = input.prepare(room);
    const ssize_t n = ::recv(fd, space.data(), space.size(), 0);
    if (n > 0) {
      input.commit(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      beast::error_code ec;
      parser.put_eof(ec);
      if (!ec && !parser.is_done()) ec = bhttp::error::partial_message;
      co_return ec;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      co_return beast::error_code(errno, boost::system::system_category());
    // A connection that waits holds no buffer: hundreds of clients that
    // stall mid-request cost the server next to nothing.
    if (input.size() == 0) input.shrink_to_fit();
    if (auto ec = co_await wait_socket(c, tcp::socket::wait_read, deadline)) co_return ec;
  }
}

// Reads and drops what the peer still sends, until it closes or `deadline`.
runtime::Task<void> drain_input(const std::shared_ptr<Connection>& c, Clock::time_point deadline) {
  const int fd = c->socket.native_handle();
  char scratch[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
    if (n > 0) continue;
    if (n == 0) co_return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return;
    if (co_await wait_socket(c, tcp::socket::wait_read, deadline)) co_return;
  }
}

// Sends `head` and then `body`, all of both, unless the peer takes nothing
// for WRITE_TIMEOUT; `progress` is when it last took something.
runtime::Task<beast::error_code> send_bytes(const std::shared_ptr<Connection>& c,
                                            std::string_view head, std::string_view body,
                                            bool more_follows, Clock::time_point& progress) {
  const int fd = c->socket.native_handle();
  for (;;) {
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = head.empty() ? parts + 1 : parts;
    message.msg_iovlen = head.empty() ? 1 : 2;
    if (head.empty() && body.empty()) co_return beast::error_code{};
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | (more_follows ? MSG_MORE : 0));
    if (n >= 0) {
      std::size_t sent = static_cast<std::size_t>(n);
      if (sent > 0) progress = Clock::now();
      const std::size_t from_head = std::min(sent, head.size());
      head.remove_prefix(from_head);
      body.remove_prefix(sent - from_head);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      co_return beast::error_code(errno, boost::system::system_category());
    if (auto ec = co_await wait_socket(c, tcp::socket::wait_write, progress + WRITE_TIMEOUT))
      co_return ec;
  }
}

// Sends `size` bytes of the file from the page cache, without copying them
// through this process, unless the peer takes nothing for WRITE_TIMEOUT.
runtime::Task<beast::error_code> send_file(const std::shared_ptr<Connection>& c, int file,
                                           std::uint64_t size, Clock::time_point& progress) {
  const int fd = c->socket.native_handle();
  off_t offset = 0;
  while (static_cast<std::uint64_t>(offset) < size) {
    const std::uint64_t left = size - static_cast<std::uint64_t>(offset);
    const ssize_t n = ::sendfile(fd, file, &offset, static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30)));
    if (n > 0) {
      progress = Clock::now();
      continue;
    }
    if (n == 0) co_return beast::error_code(bhttp::error::partial_message);  // the file shrank
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      co_return beast::error_code(errno, boost::system::system_category());
    if (auto ec = co_await wait_socket(c, tcp::socket::wait_write, progress + WRITE_TIMEOUT))
      co_return ec;
  }
  co_return beast::error_code{};
}

void append(std::string& out, std::string_view a, std::string_view b) {
  out.append(a);
  out.append(": ");
  out.append(b);
  out.append("\r\n");
}

// Writes the response header as it goes on the wire, with the default
// response hook's additions: the security headers and the server's name
// on every response; a header the response sets itself is kept.
void serialize_header(const Core& core, StringResponse& message, std::string_view route,
                      std::optional<std::uint64_t> file_size, std::string& out) {
  const bhttp::response_header<>& header = message.base();
  out.clear();
  const unsigned version = header.version();
  fmt::format_to(std::back_inserter(out), "HTTP/{}.{} {} ", version / 10, version % 10,
                 header.result_int());
  std::string_view reason = header.reason();
  if (reason.empty()) reason = bhttp::obsolete_reason(header.result());
  out.append(reason);
  out.append("\r\n");
  for (const auto& field : header) append(out, field.name_string(), field.value());
  for (const auto& h : SECURITY_HEADERS) {
    if (header.find(h.name) != header.end()) {
      log::warn("response from `{}` sets its own `{}` header; keeping it", route, h.name);
      continue;
    }
    append(out, h.name, h.value);
  }
  if (!core.config.server_name.empty() && header.find(bhttp::field::server) == header.end())
    append(out, "Server", core.config.server_name);
  if (file_size) {
    out.append("Content-Length: ");
    fmt::format_to(std::back_inserter(out), "{}", *file_size);
    out.append("\r\n");
  }
  out.append("\r\n");
}

runtime::Task<beast::error_code> send(const std::shared_ptr<Connection>& c, Response& response,
                                      std::string_view route, unsigned version, bool keep_alive,
                                      bool head) {
  StringResponse& message = response.message();
  message.version(version);
  message.keep_alive(keep_alive);
  FileBody* file = response.file();
  serialize_header(*c->core, message, route,
                   file ? std::optional<std::uint64_t>(file->size) : std::nullopt, c->output);
  Clock::time_point progress = Clock::now();
  if (head) co_return co_await send_bytes(c, c->output, {}, false, progress);
  if (!file) co_return co_await send_bytes(c, c->output, message.body(), false, progress);
  if (auto ec = co_await send_bytes(c, c->output, {}, file->size > 0, progress)) co_return ec;
  co_return co_await send_file(c, file->fd.get(), file->size, progress);
}

struct Routed {
  Response response;
  std::string_view route;
};

runtime::Task<Routed> route_request(const Core& core, const bhttp::request_header<>& header,
                                    std::vector<std::string>& store) {
  const std::string_view target = header.target();
  const std::string_view path = target.substr(0, target.find('?'));
  const std::span<const std::string> segments = split_path(path, store);
  const bhttp::verb method =
      header.method() == bhttp::verb::head ? bhttp::verb::get : header.method();
  Request request(header, path, segments, core.state, core.bound_port.load(std::memory_order_relaxed));

  for (const detail::CompiledRoute& entry : core.routes) {
    if (entry.route.method != method) continue;
    const std::optional<std::size_t> tail = match(entry.pattern, segments);
    if (!tail) continue;
    request.enter_route(entry.route.name, *tail);
    Outcome outcome = co_await entry.route.handler(request);
    switch (outcome.kind()) {
      case Outcome::Kind::forward:
        log::debug("`{}` forwarded {}", entry.route.name, path);
        continue;
      case Outcome::Kind::success:
        co_return Routed{std::move(*outcome.response()), entry.route.name};
      case Outcome::Kind::failure:
        if (outcome.absent())
          log::warn("`{}` gave no response for {}; answering 404", entry.route.name, path);
        co_return Routed{error_response(outcome.status()), entry.route.name};
    }
  }
  co_return Routed{error_response(404), "no matching route"};
}

bool is_parse_error(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";

// Answers a request that cannot be served with `status`; the connection is
// closed after it.
runtime::Task<void> refuse(const std::shared_ptr<Connection>& c, unsigned status,
                           std::string_view why) {
  log::info("malformed request ({}): {}", why, status);
  Response response = error_response(status);
  if (co_await send(c, response, "error answer", 11, false, false)) co_return;
  beast::error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_await drain_input(c, Clock::now() + LINGER_BEFORE_CLOSE);
}

// Takes over `raw`, which lives on as long as a timer handler holds it.
runtime::Task<void> session(Connection* raw) {
  const std::shared_ptr<Connection> c(raw);
  const Config& config = c->core->config;
  const auto idle = config.keep_alive.count() > 0 ? Clock::duration(config.keep_alive)
                                                  : Clock::duration(IDLE_TIMEOUT_WITHOUT_KEEP_ALIVE);
  beast::error_code ignored;
  c->socket.non_blocking(true, ignored);
  for (;;) {
    RequestParser parser;
    parser.header_limit(config.header_limit);
    parser.body_limit(BODY_LIMIT);
    Clock::time_point deadline = Clock::now() + idle;
    beast::error_code ec = co_await read_request(c, parser, true, deadline);
    unsigned refusal = 0;
    if (!ec) {
      refusal = framing_refusal(parser.get().base());
      if (!refusal && !parser.is_done() && expects_continue(parser.get().base())) {
        // The peer waits for this before it sends the body; the body's time
        // starts now.
        Clock::time_point progress = Clock::now();
        if (co_await send_bytes(c, CONTINUE, {}, false, progress)) break;
        deadline = Clock::now() + idle;
      }
      if (!refusal) ec = co_await read_request(c, parser, false, deadline);
    }
    if (refusal) {
      co_await refuse(c, refusal, "transfer coding");
      break;
    }
    if (ec) {
      if (!is_parse_error(ec)) break;  // the peer went away or went quiet
      unsigned status = 400;
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) status = 431;
      else if (ec == bhttp::error::body_limit) status = 413;
      co_await refuse(c, status, ec.message());
      break;
    }

    const auto& header = parser.get().base();
    const bool head = header.method() == bhttp::verb::head;
    const bool keep_alive = parser.get().keep_alive() && config.keep_alive.count() > 0;
    Routed routed = co_await route_request(*c->core, header, c->segments);
    if (log::enabled(log::Level::normal))
      log::info("{} {} => {}: {}", header.method_string(), header.target(), routed.route,
                routed.response.status());
    const beast::error_code write_error =
        co_await send(c, routed.response, routed.route, header.version(), keep_alive, head);
    if (write_error || !keep_alive) break;
  }
  c->socket.shutdown(tcp::socket::shutdown_send, ignored);
  c->socket.close(ignored);
  c->timer.cancel();
}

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
  for (const auto& r : core.routes)
    log::info("  {} {} [{}] {}", bhttp::to_string(r.route.method), r.full_path, r.rank, r.route.name);
}

// Sending a file to a peer that has gone raises SIGPIPE, which would end
// the process; the send's error is all the server needs. A handler the
// program installed itself is left alone.
void ignore_broken_pipes() {
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
    ::signal(SIGPIPE, SIG_IGN);
}

std::string join_path(std::string_view base, std::string_view path) {
  std::string full(base);
  while (!full.empty() && full.back() == '/') full.pop_back();
  if (path.empty() || path.front() != '/') full.push_back('/');
  full += path;
  return full.empty() ? "/" : full;
}

// Accepts connections until the listener is closed and starts a session
// on a worker lane for each.
runtime::Task<void> accept_loop(std::shared_ptr<Core> core, std::shared_ptr<tcp::acceptor> listener,
                                asio::any_io_executor executor, tcp protocol) {
  tcp::acceptor& acceptor = *listener;
  asio::steady_timer backoff(executor);
  // Connections go in turn to the first `workers` lanes of the runtime
  // (all of them when it has fewer); off a runtime (a task driven by hand)
  // they stay on the serving executor.
  runtime::Runtime* rt = runtime::Runtime::current();
  const std::size_t lanes =
      rt ? std::max<std::size_t>(1, std::min(core->config.workers, rt->lane_count())) : 1;
  std::size_t next_lane = 0;
  beast::error_code ignored;
  acceptor.non_blocking(true, ignored);
  const int listen_fd = acceptor.native_handle();
  // Accept failures for want of descriptors repeat every pause until some
  // are free: one warning per interval says so without filling the log.
  Clock::time_point warned_at{};
  constexpr auto WARN_EVERY = std::chrono::seconds(10);
  for (;;) {
    // accept4 makes the connection close-on-exec in the same step, so a
    // helper process started meanwhile cannot inherit it (Asio's accept
    // leaves that gap open).
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::error_code error(errno, std::system_category());
      if (error == std::errc::interrupted || error == std::errc::connection_aborted) continue;
      if (error == std::errc::operation_would_block || error == std::errc::resource_unavailable_try_again) {
        auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
        if (!acceptor.is_open()) co_return;
        if (!ec) continue;
        error = ec;
      }
      // Out of descriptors and the like: the connection waits in the
      // backlog, so pause instead of spinning on it; files the cache
      // holds are given back so that it can be taken sooner.
      if (detail::out_of_descriptors(error)) detail::release_cached_files();
      const auto now = Clock::now();
      if (warned_at == Clock::time_point{} || now - warned_at >= WARN_EVERY) {
        warned_at = now;
        log::warn("accepting a connection failed: {}", error.message());
      }
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(use_tuple);
      if (!acceptor.is_open()) co_return;
      continue;
    }
    auto lane = rt ? rt->lane_executor(next_lane++ % lanes) : executor;
    tcp::socket socket(std::move(lane));
    beast::error_code assigned;
    socket.assign(protocol, fd, assigned);
    if (assigned) {
      ::close(fd);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    auto socket_executor = socket.get_executor();
    asio::co_spawn(socket_executor, session(new Connection(core, std::move(socket))),
                   [](std::exception_ptr e) { runtime::report_escaped(e); });
  }
}

}  // namespace

bool routes_collide(std::string_view a, std::string_view b) noexcept {
  return overlap(compile(a), compile(b));
}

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
  Result<Config> checked = source_.extract();
  if (checked) log::set_level(checked->log_level);
  else (void)checked.error().diagnostic();  // reported again by prepare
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

runtime::Task<Result<PreparedServer>> Server::prepare() && {
  Result<Config> config = source_.extract();
  if (!config) co_return config.take_error();
  log::set_level(config->log_level);

  auto core = std::make_shared<Core>();
  core->config = std::move(*config);

  if (!duplicate_state_.empty()) {
    co_return Error(Error::Kind::startup_check,
                    fmt::format("state of type `{}` is registered more than once",
                                duplicate_state_.front()));
  }

  for (const Mounted& m : routes_) {
    for (const StartupCheck& check : m.route.checks) {
      if (auto failure = check(state_)) {
        log::error("{}", failure->error);
        log::hint("{}", failure->hint);
        co_return Error(Error::Kind::startup_check,
                        fmt::format("route `{}`: {}", m.route.name, failure->error));
      }
    }
  }

  for (Mounted& m : routes_) {
    const int rank = m.route.rank.value_or(default_rank(m.full_path));
    core->routes.push_back({std::move(m.route), m.full_path, compile(m.full_path), rank});
  }
  std::stable_sort(core->routes.begin(), core->routes.end(),
                   [](const auto& a, const auto& b) { return a.rank < b.rank; });

  for (std::size_t i = 0; i < core->routes.size(); ++i) {
    for (std::size_t j = i + 1; j < core->routes.size(); ++j) {
      const auto& a = core->routes[i];
      const auto& b = core->routes[j];
      if (a.rank == b.rank && a.route.method == b.route.method && overlap(a.pattern, b.pattern)) {
        const std::string details = fmt::format(
            "`{}` ({} {} rank {}) and `{}` ({} {} rank {}) match the same requests", a.route.name,
            bhttp::to_string(a.route.method), a.full_path, a.rank, b.route.name,
            bhttp::to_string(b.route.method), b.full_path, b.rank);
        co_return Error(Error::Kind::collision, details);
      }
    }
  }

  core->state = std::move(state_);
  log_summary(*core);
  co_return PreparedServer(std::move(core));
}

PreparedServer::PreparedServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}
PreparedServer::PreparedServer(PreparedServer&&) noexcept = default;
PreparedServer& PreparedServer::operator=(PreparedServer&&) noexcept = default;
PreparedServer::~PreparedServer() = default;

const Config& PreparedServer::config() const noexcept { return core_->config; }

runtime::Task<Result<Stopped>> PreparedServer::serve(std::function<void(std::uint16_t)> on_bound) && {
  std::shared_ptr<Core> core = core_;
  const auto executor = co_await asio::this_coro::executor;
  // The listener lives on a strand so that shutting down from another thread
  // never races an accept.
  auto strand = asio::make_strand(executor);
  // Shared with the shutdown handle, which may close it after serve ends.
  auto listener = std::make_shared<tcp::acceptor>(strand);
  tcp::acceptor& acceptor = *listener;

  beast::error_code ec;
  const auto address = asio::ip::make_address(core->config.address, ec);
  const tcp::endpoint endpoint(address, core->config.port);
  if (!ec) {
    // Opened here rather than by Asio, which leaves the descriptor open
    // across exec: the web engine's helper processes would hold the port.
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) ec.assign(errno, boost::system::system_category());
    else {
      acceptor.assign(endpoint.protocol(), fd, ec);
      if (ec) ::close(fd);
    }
  }
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log::error("binding the socket to {}:{} failed: {}", core->config.address,
               core->config.port, ec.message());
    co_return Error(Error::Kind::bind,
                    fmt::format("{}:{}: {}", core->config.address, core->config.port, ec.message()),
                    "aborting due to socket bind error");
  }
  const std::uint16_t port = acceptor.local_endpoint().port();
  core->bound_port.store(port);
  ignore_broken_pipes();
  {
    std::lock_guard lock(core->stop_mutex);
    if (core->stop_requested) co_return Stopped{};
    core->stop = [strand, listener] {
      asio::post(strand, [listener] {
        beast::error_code ignored;
        listener->close(ignored);
      });
    };
  }
  log::info("Serving on http://{}:{}", core->config.address, port);
  if (on_bound) on_bound(port);

  co_await asio::co_spawn(strand, accept_loop(core, listener, executor, endpoint.protocol()), asio::use_awaitable);

  {
    std::lock_guard lock(core->stop_mutex);
    core->stop = nullptr;
  }
  log::info("Server on port {} stopped", port);
  co_return Stopped{};
}

}  // namespace http
