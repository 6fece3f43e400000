#pragma once
// The server's log: one line per event on standard output. Each line is
// formatted once and handed to the sink whole, so lines never interleave
// mid-line.
//
// The standard sink costs a serving thread no shared lock: each thread
// gathers its lines in a buffer of its own and hands them to a writer
// thread in batches, once the buffer holds a few KiB or when the writer
// collects it, a few tens of milliseconds after its first line at most.
// So the lines of one thread appear in the order it logged them, while
// lines of different threads appear batch by batch: a line may come out
// after one that another thread logged later. `print` and `flush` first
// take in what every thread has gathered. A reader that does not keep up
// costs lines (counted in a later line), never a request.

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
// capture lines with their own sink. `line` ends with a line feed. A sink
// is always called with the context it was set with, and once `set_sink`
// or `reset_sink` returns, no call of the sink it replaced is still
// running, so its context may go (a sink must not replace itself).
using Sink = void (*)(std::string_view line, void* context);
void set_sink(Sink sink, void* context) noexcept;
void reset_sink() noexcept;

// Writes `text` (whole lines) to standard output after every line the
// standard sink took before it, whatever the level, and never drops it:
// for the few lines a program's users or callers wait for.
void print(std::string_view text);

// Waits until standard output has taken every line logged before the
// call, on any thread, including lines still gathered by their thread;
// false when the writer made no progress for `stall` (a reader that has
// stopped reading). Runs by itself before the process ends on purpose.
bool flush(std::chrono::milliseconds stall = std::chrono::seconds(1));

namespace detail {
extern std::atomic<Level> current;
void emit(std::string_view prefix, fmt::string_view format, fmt::format_args args);

// How long the writer lets a thread's lines wait before it collects them
// itself. Tests lengthen it to see that `print` and `flush` take lines in
// without the writer's help.
inline constexpr std::chrono::milliseconds DEFAULT_GATHER_PERIOD{20};
void set_gather_period(std::chrono::milliseconds period) noexcept;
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
