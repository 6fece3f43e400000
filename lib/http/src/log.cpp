#include "http/log.hpp"

#include "runtime/runtime.hpp"

#include <boost/asio/post.hpp>

#include <unistd.h>

#include <cerrno>
#include <string>

namespace http::log {
namespace detail {
std::atomic<Level> current{Level::normal};
}  // namespace detail

namespace {

void write_all(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody reads our output: drop the lines
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Lines a runtime worker logged while handling what was ready on its lane,
// written together once that round of work is done: under load one write
// carries the notices of many requests, and when idle a line still appears
// at once.
struct Pending {
  std::string text;
  bool flush_queued = false;
};
thread_local Pending pending;

constexpr std::size_t PENDING_LIMIT = 64 * 1024;

void flush_pending() {
  pending.flush_queued = false;
  write_all(pending.text);
  pending.text.clear();
}

void write_stdout(std::string_view line, void*) {
  boost::asio::io_context* lane = runtime::Runtime::current_lane();
  if (!lane) {
    write_all(line);
    return;
  }
  pending.text.append(line);
  if (pending.text.size() >= PENDING_LIMIT) {
    write_all(pending.text);
    pending.text.clear();
    return;
  }
  if (!pending.flush_queued) {
    pending.flush_queued = true;
    boost::asio::post(*lane, flush_pending);
  }
}

std::atomic<Sink> sink{write_stdout};
std::atomic<void*> sink_context{nullptr};

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::off: return "off";
    case Level::critical: return "critical";
    case Level::normal: return "normal";
    case Level::debug: return "debug";
  }
  return "normal";
}

std::optional<Level> parse_level(std::string_view text) noexcept {
  for (Level l : {Level::off, Level::critical, Level::normal, Level::debug}) {
    if (text == level_name(l)) return l;
  }
  return std::nullopt;
}

void set_level(Level level) noexcept { detail::current.store(level, std::memory_order_relaxed); }
Level level() noexcept { return detail::current.load(std::memory_order_relaxed); }

void set_sink(Sink s, void* context) noexcept {
  sink_context.store(context);
  sink.store(s);
}

void reset_sink() noexcept { set_sink(write_stdout, nullptr); }

void detail::emit(std::string_view prefix, fmt::string_view format, fmt::format_args args) {
  fmt::memory_buffer line;
  line.append(prefix);
  fmt::vformat_to(std::back_inserter(line), format, args);
  line.push_back('\n');
  sink.load()(std::string_view(line.data(), line.size()), sink_context.load());
}

}  // namespace http::log
