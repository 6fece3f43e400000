#pragma once
// The server's log: one line per event on standard output. Each line is
// formatted once and handed to the sink whole, so lines from concurrent
// connections never interleave. The standard sink queues lines for a
// writer thread of its own: they appear shortly after, in the order they
// were logged, and a reader that does not keep up costs lines (counted in
// a later line), never a request.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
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

// Writes `text` (whole lines) to standard output after every line the
// standard sink took before it, whatever the level, and never drops it:
// for the few lines a program's users or callers wait for.
void print(std::string_view text);

// Waits until standard output has taken every line queued before the call;
// false when the writer made no progress for `stall` (a reader that has
// stopped reading). Runs by itself before the process ends on purpose.
bool flush(std::chrono::milliseconds stall = std::chrono::seconds(1));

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
