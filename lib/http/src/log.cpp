#include "http/log.hpp"

#include "runtime/fatal.hpp"
#include "support/io.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <forward_list>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace http::log {
namespace detail {
std::atomic<Level> current{Level::normal};
}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// Blocks until all of `text` is written or standard output fails for good
// (closed or broken: the lines have nowhere to go). Only the writer thread
// (or a caller that has no writer) comes here.
void write_out(std::string_view text) { support::write_all(STDOUT_FILENO, text); }

std::size_t count_lines(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// What one thread has logged and not yet handed to the writer. Its mutex is
// the thread's own: the writer takes it only to collect the lines, once a
// gather period at most, so the thread appends at the cost of an
// uncontended lock. Aligned so that two threads' buffers never share a
// cache line.
struct alignas(64) Gathered {
  std::mutex mutex;
  std::string text;         // whole lines, in the order logged
  std::size_t lines = 0;    // in `text`
  std::size_t dropped = 0;  // lines dropped on this thread before those in `text`

  bool pending() const { return !text.empty() || dropped > 0; }
};

// The calling thread's buffer; null before its first line, and again once
// the thread has handed its buffer over at its end (for a thread-local
// destructor that logs).
thread_local Gathered* mine = nullptr;
thread_local bool retired = false;

// Hands the thread's lines over when the thread ends.
struct Retirer {
  bool armed = false;
  ~Retirer();
};
thread_local Retirer retirer;

// Lines on their way to standard output. Serving threads gather lines in
// buffers of their own; one thread of the log's own takes them in and
// writes them out, so a terminal that is slow or a pipe that nobody reads
// can delay the log but never a request. What was taken in waits in a
// bounded queue: when it is full, lines are dropped and counted, and the
// next line written is preceded by one line saying how many went.
class Writer {
 public:
  static constexpr std::size_t LIMIT = 1024 * 1024;  // bytes queued for the writer
  // A thread hands its lines over itself once they pass this: few enough
  // handovers to keep the writer's lock uncontended, small enough that
  // the writer gets work well before the queue fills.
  static constexpr std::size_t BATCH = 16 * 1024;

  static Writer& instance() {
    // Never destroyed: threads that log may outlive main's return.
    static Writer& writer = *new Writer;
    return writer;
  }

  // A line logged on the calling thread.
  void log(std::string_view line) {
    Gathered* g = mine;
    if (!g) [[unlikely]] {
      g = adopt();
      if (!g) {
        take_in_one(line);
        return;
      }
    }
    bool was_pending;
    {
      std::lock_guard lock(g->mutex);
      if (full_.load(std::memory_order_relaxed)) [[unlikely]] {
        // Standard output is behind: count the line here rather than
        // queue for the writer's lock with every other thread. What this
        // thread gathered before goes first, so that the count comes
        // after it.
        if (!g->text.empty()) hand_over(*g);
        was_pending = g->pending();
        ++g->dropped;
      } else {
        was_pending = g->pending();
        g->text.append(line);
        ++g->lines;
        if (g->text.size() >= BATCH) {
          hand_over(*g);
          return;
        }
      }
    }
    if (!was_pending) want_sweep();
  }

  // Never dropped; after every line logged before it, on any thread.
  void print(std::string_view text) {
    if (!thread_) {
      write_out(text);
      return;
    }
    sweep();
    std::lock_guard lock(mutex_);
    take_in(text, count_lines(text), 0, true);
  }

  // Waits until everything logged before the call is written, giving up
  // once the writer has made no progress for `stall`.
  bool flush(std::chrono::milliseconds stall) {
    if (!thread_) return true;
    sweep();
    std::unique_lock lock(mutex_);
    const std::uint64_t target = accepted_;
    std::uint64_t seen = written_;
    while (written_ < target) {
      if (!written_changed_.wait_for(lock, stall, [&] { return written_ != seen; })) return false;
      seen = written_;
    }
    return true;
  }

  void set_gather_period(std::chrono::milliseconds period) {
    {
      std::lock_guard lock(mutex_);
      gather_period_ = period;
      sweep_at_.reset();  // counted anew from now
    }
    queued_changed_.notify_one();
  }

 private:
  friend struct Retirer;

  Writer() {
    try {
      thread_.emplace([this] { run(); });
      thread_->detach();
    } catch (const std::system_error&) {
      thread_.reset();  // no thread to spare: each line is written on its caller
      return;
    }
    // Lines logged before the process ends on purpose still reach the
    // terminal or file; a reader that takes nothing does not hold the end
    // up for long.
    runtime::on_process_end([] { instance().flush(std::chrono::seconds(1)); });
  }

  Gathered* adopt() {
    if (!thread_ || retired) return nullptr;
    auto* g = new Gathered;
    g->text.reserve(BATCH + 512);
    {
      std::lock_guard lock(registry_mutex_);
      threads_.push_back(g);
    }
    retirer.armed = true;  // its destructor now runs at the thread's end
    mine = g;
    return g;
  }

  void retire(Gathered* g) {
    {
      std::lock_guard registry(registry_mutex_);
      threads_.erase(std::find(threads_.begin(), threads_.end(), g));
      std::lock_guard lock(g->mutex);
      if (g->pending()) hand_over(*g);
    }
    delete g;
  }

  // A thread that has no buffer (any more): straight to the queue.
  void take_in_one(std::string_view line) {
    if (!thread_) {
      write_out(line);
      return;
    }
    std::lock_guard lock(mutex_);
    take_in(line, 1, 0, false);
  }

  // Takes `g`'s lines in; the caller holds `g->mutex`. The thread's lock
  // is held throughout, so that its lines reach the queue in the order
  // logged, and none gathered before a `print` comes after it.
  void hand_over(Gathered& g) {
    {
      std::lock_guard lock(mutex_);
      take_in(g.text, g.lines, g.dropped, false);
    }
    g.text.clear();
    g.lines = 0;
    g.dropped = 0;
  }

  // `dropped_before`: lines that went before `text` was logged. `must`:
  // never dropped, even beyond the limit.
  void take_in(std::string_view text, std::size_t lines, std::size_t dropped_before, bool must) {
    dropped_ += dropped_before;
    if (text.empty()) return;
    if (!must && queued_.size() + text.size() > LIMIT) {
      dropped_ += lines;
      // Only the writer's taking the queue clears the mark: with nothing
      // queued (a single line beyond the limit) it would stay for good.
      if (!queued_.empty() && !full_.load(std::memory_order_relaxed))
        full_.store(true, std::memory_order_relaxed);
      return;
    }
    if (dropped_ > 0) {
      const std::string notice = fmt::format(
          "warning: {} log line{} dropped: standard output did not keep up\n", dropped_,
          dropped_ == 1 ? "" : "s");
      dropped_ = 0;
      queued_.append(notice);
      accepted_ += notice.size();
    }
    queued_.append(text);
    accepted_ += text.size();
    if (writer_idle_) {
      writer_idle_ = false;
      queued_changed_.notify_one();
    }
  }

  // A thread's buffer has just got its first line (or dropped count):
  // have the writer collect the buffers a gather period from now, unless
  // that is already arranged.
  void want_sweep() {
    if (sweep_wanted_.load(std::memory_order_relaxed) || sweep_wanted_.exchange(true)) return;
    std::lock_guard lock(mutex_);
    if (writer_idle_) {
      writer_idle_ = false;
      queued_changed_.notify_one();
    }
  }

  // Takes in what every thread has gathered.
  void sweep() {
    std::lock_guard registry(registry_mutex_);
    for (Gathered* g : threads_) {
      std::lock_guard lock(g->mutex);
      if (g->pending()) hand_over(*g);
    }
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
      bool sweep_now = false;
      {
        std::unique_lock lock(mutex_);
        for (;;) {
          // Buffers are collected on time even while handed-over batches
          // keep the writer busy.
          if (!sweep_at_ && sweep_wanted_.load()) sweep_at_ = Clock::now() + gather_period_;
          if (sweep_at_ && Clock::now() >= *sweep_at_) {
            sweep_now = true;
            break;
          }
          if (!queued_.empty()) break;
          writer_idle_ = true;
          if (sweep_at_) {
            queued_changed_.wait_until(lock, *sweep_at_);
          } else {
            queued_changed_.wait(lock);
          }
          writer_idle_ = false;
        }
        if (sweep_now) {
          sweep_at_.reset();
        } else {
          batch.swap(queued_);
          if (full_.load(std::memory_order_relaxed)) full_.store(false, std::memory_order_relaxed);
        }
      }
      if (sweep_now) {
        // Cleared first: a thread whose buffer gets a line after the sweep
        // has passed it asks for the next one.
        sweep_wanted_.store(false);
        sweep();
        continue;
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

  // Lock order: registry_mutex_, then a thread's Gathered::mutex, then
  // mutex_.
  std::mutex registry_mutex_;
  std::vector<Gathered*> threads_;  // every thread that has logged and not ended

  std::mutex mutex_;
  std::condition_variable queued_changed_;
  std::condition_variable written_changed_;
  std::string queued_;
  std::uint64_t accepted_ = 0;  // bytes taken into the queue, ever
  std::uint64_t written_ = 0;   // bytes the writer has finished with, ever
  std::size_t dropped_ = 0;
  bool writer_idle_ = false;
  std::chrono::milliseconds gather_period_ = detail::DEFAULT_GATHER_PERIOD;
  std::optional<Clock::time_point> sweep_at_;

  // Read by every thread that logs; each on a line of its own, written
  // only when it changes.
  alignas(64) std::atomic<bool> full_{false};  // the queue refused a batch since the writer last emptied it
  alignas(64) std::atomic<bool> sweep_wanted_{false};

  std::optional<std::thread> thread_;
};

Retirer::~Retirer() {
  if (mine) Writer::instance().retire(mine);
  mine = nullptr;
  retired = true;
}

void write_stdout(std::string_view line, void*) { Writer::instance().log(line); }

// A sink with its context, read through one pointer so that a sink is never
// called with another's context. Records are kept for the process's life
// (one per pair ever set, found again when set again), so that a thread
// that has just read the pointer can always still use the record.
struct SinkRecord {
  SinkRecord(Sink s, void* c) : sink(s), context(c) {}
  Sink sink;
  void* context;
  std::atomic<std::size_t> calls{0};  // in progress; the standard sink's are not counted
};

SinkRecord standard_sink{write_stdout, nullptr};
std::atomic<SinkRecord*> current_sink{&standard_sink};

SinkRecord* record_for(Sink s, void* context) {
  if (s == write_stdout && context == nullptr) return &standard_sink;
  static std::mutex mutex;
  static std::forward_list<SinkRecord>& records = *new std::forward_list<SinkRecord>;
  std::lock_guard lock(mutex);
  for (SinkRecord& r : records)
    if (r.sink == s && r.context == context) return &r;
  return &records.emplace_front(s, context);
}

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
  SinkRecord* next = record_for(s, context);
  SinkRecord* previous = current_sink.exchange(next);
  if (previous == next || previous == &standard_sink) return;
  // Calls that read the previous record before the exchange finish first:
  // the caller may destroy its context next.
  while (previous->calls.load() > 0) std::this_thread::yield();
}

void reset_sink() noexcept { set_sink(write_stdout, nullptr); }

void print(std::string_view text) { Writer::instance().print(text); }

bool flush(std::chrono::milliseconds stall) { return Writer::instance().flush(stall); }

void detail::set_gather_period(std::chrono::milliseconds period) noexcept {
  Writer::instance().set_gather_period(period);
}

void detail::emit(std::string_view prefix, fmt::string_view format, fmt::format_args args) {
  fmt::memory_buffer line;
  line.append(prefix);
  // Straight into the buffer: a back_inserter makes fmt copy through a
  // staging buffer of its own.
  fmt::vformat_to(fmt::appender(line), format, args);
  line.push_back('\n');
  const std::string_view text(line.data(), line.size());
  // A call is counted before the record is checked again, so that
  // set_sink either sees the call or the call sees the new record.
  SinkRecord* r = current_sink.load(std::memory_order_acquire);
  for (;;) {
    if (r == &standard_sink) {
      write_stdout(text, nullptr);
      return;
    }
    r->calls.fetch_add(1);
    if (current_sink.load() == r) break;
    r->calls.fetch_sub(1);
    r = current_sink.load();
  }
  struct Done {
    SinkRecord* r;
    ~Done() { r->calls.fetch_sub(1, std::memory_order_release); }
  } done{r};
  r->sink(text, r->context);
}

}  // namespace http::log
