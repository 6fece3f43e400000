#include "http/log.hpp"

#include "runtime/fatal.hpp"
#include "support/io.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace http::log {
namespace detail {
std::atomic<Level> current{Level::normal};
}  // namespace detail

namespace {

// Blocks until all of `text` is written or standard output fails for good
// (closed or broken: the lines have nowhere to go). Only the writer thread
// (or a caller that has no writer) comes here.
void write_out(std::string_view text) { support::write_all(STDOUT_FILENO, text); }

// Lines on their way to standard output. Serving threads only append to a
// bounded buffer; one thread of its own writes it out, so a terminal that
// is slow or a pipe that nobody reads can delay the log but never a
// request. When the buffer is full, lines are dropped and counted, and the
// next line that fits is preceded by one line saying how many went.
class Writer {
 public:
  static constexpr std::size_t LIMIT = 1024 * 1024;

  static Writer& instance() {
    // Never destroyed: threads that log may outlive main's return.
    static Writer& writer = *new Writer;
    return writer;
  }

  // `must`: never dropped, even beyond the limit.
  void push(std::string_view text, bool must) {
    std::unique_lock lock(mutex_);
    if (!started_) start(lock);
    if (!thread_) {
      lock.unlock();
      write_out(text);
      return;
    }
    if (!must && queued_.size() + text.size() > LIMIT) {
      ++dropped_;
      return;
    }
    if (dropped_ > 0) {
      const std::string notice = fmt::format(
          "warning: {} log line{} dropped: standard output did not keep up\n", dropped_,
          dropped_ == 1 ? "" : "s");
      dropped_ = 0;
      append(notice);
    }
    append(text);
    const bool wake = writer_idle_;
    writer_idle_ = false;
    lock.unlock();
    if (wake) queued_changed_.notify_one();
  }

  // Waits until everything queued before the call is written, giving up
  // once the writer has made no progress for `stall`.
  bool flush(std::chrono::milliseconds stall) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = accepted_;
    std::uint64_t seen = written_;
    while (written_ < target) {
      if (!written_changed_.wait_for(lock, stall, [&] { return written_ != seen; })) return false;
      seen = written_;
    }
    return true;
  }

 private:
  Writer() = default;

  void append(std::string_view text) {
    queued_.append(text);
    accepted_ += text.size();
  }

  void start(std::unique_lock<std::mutex>&) {
    started_ = true;
    try {
      thread_.emplace([this] { run(); });
      thread_->detach();
    } catch (const std::system_error&) {
      thread_.reset();  // no thread to spare: write on the caller as before
      return;
    }
    // Lines logged before the process ends on purpose still reach the
    // terminal or file; a reader that takes nothing does not hold the end
    // up for long.
    runtime::on_process_end([] { instance().flush(std::chrono::seconds(1)); });
  }

  void run() {
    runtime::set_thread_name("http-log");
    // A reader that has gone makes the write fail with EPIPE; its signal
    // would end the whole process.
    sigset_t broken_pipe;
    sigemptyset(&broken_pipe);
    sigaddset(&broken_pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &broken_pipe, nullptr);
    std::string batch;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        while (queued_.empty()) {
          writer_idle_ = true;
          queued_changed_.wait(lock);
        }
        writer_idle_ = false;
        batch.swap(queued_);
      }
      write_out(batch);
      {
        std::lock_guard lock(mutex_);
        written_ += batch.size();
      }
      written_changed_.notify_all();
      batch.clear();
    }
  }

  std::mutex mutex_;
  std::condition_variable queued_changed_;
  std::condition_variable written_changed_;
  std::string queued_;
  std::uint64_t accepted_ = 0;  // bytes taken into the queue, ever
  std::uint64_t written_ = 0;   // bytes the writer has finished with, ever
  std::size_t dropped_ = 0;
  bool started_ = false;
  bool writer_idle_ = false;
  std::optional<std::thread> thread_;
};

void write_stdout(std::string_view line, void*) { Writer::instance().push(line, false); }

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

void print(std::string_view text) { Writer::instance().push(text, true); }

bool flush(std::chrono::milliseconds stall) { return Writer::instance().flush(stall); }

void detail::emit(std::string_view prefix, fmt::string_view format, fmt::format_args args) {
  fmt::memory_buffer line;
  line.append(prefix);
  fmt::vformat_to(std::back_inserter(line), format, args);
  line.push_back('\n');
  sink.load()(std::string_view(line.data(), line.size()), sink_context.load());
}

}  // namespace http::log
