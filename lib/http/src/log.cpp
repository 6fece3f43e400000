#include "http/log.hpp"

#include <unistd.h>

#include <cerrno>

namespace http::log {
namespace detail {
std::atomic<Level> current{Level::normal};
}  // namespace detail

namespace {

void write_stdout(std::string_view line, void*) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody reads our output: drop the line
    line.remove_prefix(static_cast<std::size_t>(n));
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
