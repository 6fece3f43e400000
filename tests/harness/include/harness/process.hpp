#pragma once
// A child process started the way a user starts the launcher: its own
// working directory and environment, standard output and standard error
// captured through pipes that background threads drain, so a chatty child
// never blocks on a full pipe.
//
// The child runs in a process group of its own and dies with the thread
// that started it, so neither a failed assertion nor a crashed test leaves
// it (or anything it started) running.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace harness {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::milliseconds;

// Generous on purpose: the tests must hold on a loaded two-core machine.
inline constexpr Duration DEFAULT_TIMEOUT = std::chrono::seconds(30);

enum class Stream { out, err };

struct ProcessOptions {
  std::filesystem::path exe{};
  std::vector<std::string> args{};
  // Empty: the test's own working directory.
  std::filesystem::path cwd{};
  // Applied in order on top of the inherited environment; nullopt unsets.
  // Values are bytes: they need not be valid UTF-8.
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
  // Give the child a private virtual display (see display.hpp).
  bool display = false;
};

// The inherited environment minus everything that would steer the launcher
// from outside the test: PORT, the HTTP layer's TAVRO_HTTP_* variables and
// a Wayland display.
std::vector<std::string> scrubbed_environment();

class Process {
 public:
  // Throws std::runtime_error when the child cannot be started (exec
  // failure included).
  explicit Process(ProcessOptions options);
  ~Process();  // kills the whole process group, reaps, joins the readers

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const noexcept { return pid_; }

  // Everything read so far.
  std::string text(Stream stream) const;
  // The complete lines read so far, without their line feeds.
  std::vector<std::string> lines(Stream stream) const;
  std::size_t count_lines(Stream stream, const std::function<bool(std::string_view)>& pred) const;

  // Waits for a complete line that satisfies `pred` and returns it; nullopt
  // on timeout or when the stream ended without one.
  std::optional<std::string> wait_for_line(Stream stream,
                                           const std::function<bool(std::string_view)>& pred,
                                           Duration timeout = DEFAULT_TIMEOUT) const;
  // Waits until `needle` occurs anywhere in the stream.
  bool wait_for_text(Stream stream, std::string_view needle,
                     Duration timeout = DEFAULT_TIMEOUT) const;
  // Waits until at least `n` complete lines satisfy `pred`.
  bool wait_for_count(Stream stream, const std::function<bool(std::string_view)>& pred,
                      std::size_t n, Duration timeout = DEFAULT_TIMEOUT) const;

  // True while the child has not exited.
  bool running();
  // The exit code (128 + signal number when a signal ended it), or nullopt
  // when it is still running at the deadline.
  std::optional<int> wait_exit(Duration timeout = DEFAULT_TIMEOUT);
  // Sends `sig` to the whole process group.
  void signal_group(int sig) noexcept;

  // Both streams, for failure messages.
  std::string transcript() const;

 private:
  struct Capture {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::string data;
    bool ended = false;
  };

  Capture& capture(Stream s) { return s == Stream::out ? out_ : err_; }
  const Capture& capture(Stream s) const { return s == Stream::out ? out_ : err_; }
  void drain(int fd, Capture& into);

  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  Capture out_, err_;
  std::thread out_reader_, err_reader_;
  std::atomic_bool stop_{false};
  int out_fd_ = -1, err_fd_ = -1;
};

}  // namespace harness
