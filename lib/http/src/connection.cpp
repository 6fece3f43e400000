#include "connection.hpp"

#include "http/log.hpp"

#include "runtime/fatal.hpp"
#include "support/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/optional/optional.hpp>

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

namespace http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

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
// Everything a request may send after its head: the body and, for a
// chunked one, its framing, chunk extensions and trailers, which the body
// limit does not count. Tiny chunks with long extensions could otherwise
// stream without end.
constexpr std::uint64_t REST_LIMIT = BODY_LIMIT + 64 * 1024;
// Bytes read in a row from a peer that keeps sending before the lane's
// other connections get their turn.
constexpr std::size_t YIELD_EVERY = 64 * 1024;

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
      last_is_chunked = support::iequals_ascii(name, "chunked");
      if (last_is_chunked) {
        ++chunked;
      } else if (std::none_of(std::begin(KNOWN), std::end(KNOWN),
                              [&](std::string_view k) { return support::iequals_ascii(name, k); })) {
        unknown = true;
      }
    }
  }
  if (unknown) return 501;
  if (codings == 0 || !last_is_chunked || chunked != 1) return 400;
  return 0;
}

bool expects_continue(const bhttp::request_header<>& header) {
  return header.version() >= 11 && support::iequals_ascii(header[bhttp::field::expect], "100-continue");
}

using Clock = std::chrono::steady_clock;

// One connection: its socket and what it reuses from request to request.
// It lives on one lane, so its handlers never run at the same time.
struct Connection {
  Connection(std::shared_ptr<const Core> core, tcp::socket socket)
      : core(std::move(core)), socket(std::move(socket)), timer(this->socket.get_executor()),
        input(this->core->config.header_limit + INPUT_SLACK) {}
  // Out of the table before the socket closes.
  ~Connection() { core->connections->remove(entry); }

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
  // What the current request has sent after its head, framing included.
  std::uint64_t rest_read = 0;
  ConnectionTable::Entry entry;
};

// Lets the lane's other connections run before this one goes on.
runtime::Task<void> give_turn(const std::shared_ptr<Connection>& c) {
  co_await asio::post(c->socket.get_executor(), asio::use_awaitable);
}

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
  std::size_t since_turn = 0;
  for (;;) {
    if (parser.is_done() || (header_only && parser.is_header_done()))
      co_return beast::error_code{};
    if (input.size() >= wanted) {
      beast::error_code ec;
      const bool after_head = parser.is_header_done();
      const std::size_t used = parser.put(input.data(), ec);
      input.consume(used);
      if (after_head && (c->rest_read += used) > REST_LIMIT) co_return bhttp::error::body_limit;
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
    // A peer that never lets the socket run dry still has only until the
    // deadline.
    const Clock::time_point now = Clock::now();
    if (now >= deadline) co_return beast::error::timeout;
    const auto space = input.prepare(room);
    const ssize_t n = ::recv(fd, space.data(), space.size(), 0);
    if (n > 0) {
      input.commit(static_cast<std::size_t>(n));
      // The peer is not idle: the last to be closed to make room.
      c->entry.idle(now);
      if ((since_turn += static_cast<std::size_t>(n)) >= YIELD_EVERY) {
        since_turn = 0;
        co_await give_turn(c);
      }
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
  c->entry.closing();
  char scratch[16 * 1024];
  std::size_t since_turn = 0;
  for (;;) {
    if (Clock::now() >= deadline) co_return;
    const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
    if (n > 0) {
      if ((since_turn += static_cast<std::size_t>(n)) >= YIELD_EVERY) {
        since_turn = 0;
        co_await give_turn(c);
      }
      continue;
    }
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

// The one place that frames an answer: its length is the text's or the
// file's size, whatever the handler set, so that a kept-alive peer always
// knows where the answer ends; a coding a handler named would not match
// the bytes sent, and is dropped. The connection's fate (keep-alive or
// close) is set from the request beside it.
void frame(StringResponse& message, const FileBody* file, unsigned version, bool keep_alive) {
  message.version(version);
  message.keep_alive(keep_alive);
  message.erase(bhttp::field::transfer_encoding);
  message.content_length(file ? file->size : message.body().size());
}

// The default response hook's additions: the security headers and the
// server's name on every response; a header the response sets itself is
// kept, with a warning for a security header.
void add_default_headers(const Core& core, StringResponse& message, std::string_view route) {
  for (const auto& h : SECURITY_HEADERS) {
    if (message.find(h.name) != message.end()) {
      log::warn("response from `{}` sets its own `{}` header; keeping it", route, h.name);
      continue;
    }
    message.insert(h.name, h.value);
  }
  if (!core.config.server_name.empty() && message.find(bhttp::field::server) == message.end())
    message.set(bhttp::field::server, core.config.server_name);
}

// The header as it goes on the wire, written by Beast's serializer into
// `out`; the body is sent apart from it.
void serialize_header(StringResponse& message, std::string& out) {
  bhttp::response_serializer<bhttp::string_body> serializer(message);
  serializer.split(true);
  out.clear();
  beast::error_code ec;
  while (!serializer.is_header_done()) {
    serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
      const std::size_t size = asio::buffer_size(buffers);
      const std::size_t at = out.size();
      out.resize(at + size);
      asio::buffer_copy(asio::buffer(out.data() + at, size), buffers);
      serializer.consume(size);
    });
    if (ec) break;  // the string body's writer cannot fail
  }
}

runtime::Task<beast::error_code> send(const std::shared_ptr<Connection>& c, Response& response,
                                      std::string_view route, unsigned version, bool keep_alive,
                                      bool head) {
  StringResponse& message = response.message();
  FileBody* file = response.file();
  frame(message, file, version, keep_alive);
  add_default_headers(*c->core, message, route);
  serialize_header(message, c->output);
  Clock::time_point progress = Clock::now();
  if (head) co_return co_await send_bytes(c, c->output, {}, false, progress);
  if (!file) co_return co_await send_bytes(c, c->output, message.body(), false, progress);
  if (auto ec = co_await send_bytes(c, c->output, {}, file->size > 0, progress)) co_return ec;
  co_return co_await send_file(c, file->fd.get(), file->size, progress);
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
  for (bool first = true;; first = false) {
    RequestParser parser;
    parser.header_limit(config.header_limit);
    parser.body_limit(BODY_LIMIT);
    c->rest_read = 0;
    // Waiting for a request: the connection may be closed to make room
    // for another, the one whose peer has been silent longest first (for
    // the first request, silent since the connection was accepted).
    if (!first) c->entry.idle(Clock::now());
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

    if (!c->entry.busy()) break;  // closed to make room meanwhile

    const auto& header = parser.get().base();
    const bool head = header.method() == bhttp::verb::head;
    const bool keep_alive = parser.get().keep_alive() && config.keep_alive.count() > 0;
    const Core& core = *c->core;
    Routed routed = co_await core.router.route(header, core.state,
                                               core.bound_port.load(std::memory_order_relaxed),
                                               *core.files, c->segments);
    if (log::enabled(log::Level::normal))
      log::info("{} {} => {}: {}", header.method_string(), header.target(), routed.route,
                routed.response.status());
    const beast::error_code write_error =
        co_await send(c, routed.response, routed.route, header.version(), keep_alive, head);
    if (write_error || !keep_alive) break;
  }
  c->socket.shutdown(tcp::socket::shutdown_send, ignored);
  c->core->connections->remove(c->entry);
  c->socket.close(ignored);
  c->timer.cancel();
}

}  // namespace

void start_session(std::shared_ptr<const Core> core, tcp::socket socket) {
  auto executor = socket.get_executor();
  auto* c = new Connection(std::move(core), std::move(socket));
  c->core->connections->add(c->entry, c->socket.native_handle(), Clock::now());
  asio::co_spawn(executor, session(c), [](std::exception_ptr e) { runtime::report_escaped(e); });
}

}  // namespace http::detail
