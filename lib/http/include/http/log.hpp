#pragma once
// The server's log: one line per event on standard output. Each line is
// formatted once and handed to the sink in a single write, so lines from
// concurrent connections never interleave and appear without delay.

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <string_view>

namespace http::log {

enum class Level { off, critical, normal, debug };

std::string_view level_name(Level level) noexcept;
std::optional<Level> parse_level(std::string_view text) noexcept;

void set_level(Level level) noexcept;
Level level() noexcept;

// Where finished lines go. The default writes to standard output; tests
// capture lines with their own sink. `line` ends with a line feed.
using Sink = void (*)(std::string_view line, void* context);
void set_sink(Sink sink, void* context) noexcept;
void reset_sink() noexcept;

namespace detail {
extern std::atomic<Level> current;
void emit(std::string_view prefix, fmt::string_view format, fmt::format_args args);
}  // namespace detail

inline bool enabled(Level at) noexcept {
  return at != Level::off && static_cast<int>(at) <= static_cast<int>(detail::current.load(std::memory_order_relaxed));
}

// Errors and warnings show from `critical` and `normal` on respectively;
// request notices and the launch summary at `normal`; details at `debug`.
template <class... Args>
void error(fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::critical)) detail::emit("error: ", format, fmt::make_format_args(args...));
}
// The advice that follows an error line.
template <class... Args>
void hint(fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::critical)) detail::emit("hint: ", format, fmt::make_format_args(args...));
}
template <class... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::normal)) detail::emit("warning: ", format, fmt::make_format_args(args...));
}
template <class... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::normal)) detail::emit("", format, fmt::make_format_args(args...));
}
template <class... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::debug)) detail::emit("debug: ", format, fmt::make_format_args(args...));
}

}  // namespace http::log
