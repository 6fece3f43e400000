#include "runtime/runtime.hpp"

#include "runtime/fatal.hpp"

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <string_view>

namespace runtime {
namespace {

thread_local Runtime* current_runtime = nullptr;
thread_local asio::io_context* current_lane_context = nullptr;

std::optional<std::size_t> parse_positive(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  if (value == 0) return std::nullopt;
  return value;
}

std::size_t blocking_count(const Options& options) {
  if (options.blocking_threads != 0) return options.blocking_threads;
  // Disk work is short and mostly served from the page cache; a few threads
  // per core keep a burst of opens from queueing behind one slow read.
  const unsigned cores = std::thread::hardware_concurrency();
  return std::max<std::size_t>(4, 2 * static_cast<std::size_t>(cores ? cores : 1));
}

}  // namespace

std::size_t default_worker_count() {
  if (const char* raw = std::getenv(WORKER_THREADS_ENV)) {
    if (auto n = parse_positive(raw)) return *n;
    fatal(fmt::format("{} must be a positive decimal number, got \"{}\"", WORKER_THREADS_ENV,
                      raw));
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores ? cores : 1;
}

Runtime::Runtime(Options options) : blocking_(blocking_count(options)) {
  const std::size_t count = options.workers ? std::max<std::size_t>(1, *options.workers)
                                            : default_worker_count();
  // Name the blocking threads from inside them, once each.
  for (std::size_t i = 0; i < blocking_count(options); ++i) {
    asio::post(blocking_, [name = options.name] {
      set_thread_name(name + "-blocking");
      install_stack_overflow_report();
    });
  }
  lanes_.reserve(count);
  work_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // One thread runs each lane; other threads still post to it.
    lanes_.push_back(std::make_unique<Lane>(1));
    work_.push_back(asio::make_work_guard(*lanes_.back()));
    // A lane's reactor (and its descriptors) would otherwise appear with
    // the first timer or socket it gets: build it now, so that the
    // process's descriptors do not grow later on.
    asio::steady_timer reactor(*lanes_.back());
  }
  workers_.reserve(count);
  try {
    for (std::size_t i = 0; i < count; ++i) {
      asio::io_context* lane = lanes_[i].get();
      workers_.emplace_back([this, lane, name = fmt::format("{}-{}", options.name, i)] {
        set_thread_name(name);
        install_stack_overflow_report();
        current_runtime = this;
        current_lane_context = lane;
        for (;;) {
          try {
            lane->run();
            return;
          } catch (...) {
            // A handler outside any task threw; report it and keep the
            // worker serving the rest.
            report_escaped(std::current_exception());
          }
        }
      });
    }
  } catch (...) {
    work_.clear();
    for (auto& lane : lanes_) lane->stop();
    for (auto& t : workers_) t.join();
    blocking_.join();
    throw;
  }
}

Runtime::~Runtime() {
  work_.clear();
  for (auto& lane : lanes_) lane->stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  blocking_.stop();
  blocking_.join();
  // Tasks left unfinished are destroyed with their lane, and may own I/O
  // objects of other lanes (a connection holds the server, the server its
  // listener): every lane's services must still exist while any lane drops
  // its tasks, so all are shut down before the first is destroyed.
  for (auto& lane : lanes_) lane->shut_down();
}

asio::any_io_executor Runtime::next_executor() noexcept {
  const std::size_t lane = next_lane_.fetch_add(1, std::memory_order_relaxed);
  return lanes_[lane % lanes_.size()]->get_executor();
}

Runtime* Runtime::current() noexcept { return current_runtime; }
asio::io_context* Runtime::current_lane() noexcept { return current_lane_context; }

void Runtime::spawn(Task<void> task) {
  asio::co_spawn(next_executor(), std::move(task), [](std::exception_ptr error) {
    if (error) report_escaped(error);
  });
}

}  // namespace runtime
