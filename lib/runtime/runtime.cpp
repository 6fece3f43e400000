#include "runtime/runtime.hpp"

#include "runtime/fatal.hpp"
#include "support/text.hpp"

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

namespace runtime {
namespace {

thread_local Runtime* current_runtime = nullptr;

// A count: decimal digits after an optional '+', at most 18 of them, not 0.
std::optional<std::size_t> parse_positive(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.size() > 18) return std::nullopt;
  const auto value = support::parse_decimal(text);
  if (!value || *value == 0) return std::nullopt;
  return static_cast<std::size_t>(*value);
}

std::size_t blocking_count(const Options& options, std::size_t processors) {
  if (options.blocking_threads != 0) return options.blocking_threads;
  // Disk work is short and mostly served from the page cache; a few threads
  // per core keep a burst of opens from queueing behind one slow read.
  return std::max<std::size_t>(4, 2 * processors);
}

std::size_t workers_from_env_or(std::size_t processors) {
  if (const char* raw = std::getenv(WORKER_THREADS_ENV)) {
    if (auto n = parse_positive(raw)) return *n;
    fatal(fmt::format("{} must be a positive decimal number, got \"{}\"", WORKER_THREADS_ENV,
                      raw));
  }
  return processors;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::optional<std::size_t> cpu_max_limit(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota_text = text.substr(0, space);
  if (quota_text == "max") return std::nullopt;
  const auto quota = parse_positive(quota_text);
  const auto period = parse_positive(text.substr(space + 1));
  if (!quota || !period) return std::nullopt;
  return std::max<std::size_t>(1, (*quota + *period - 1) / *period);
}

std::optional<std::size_t> cgroup_cpu_limit(const std::filesystem::path& root,
                                            std::string_view self_cgroup) {
  // The unified hierarchy's line is "0::<path>"; version 1 lines name
  // controllers and are not read.
  std::optional<std::string_view> own;
  while (!self_cgroup.empty()) {
    const std::size_t end = self_cgroup.find('\n');
    const std::string_view line = self_cgroup.substr(0, end);
    if (line.starts_with("0::")) own = line.substr(3);
    self_cgroup = end == std::string_view::npos ? std::string_view{} : self_cgroup.substr(end + 1);
  }
  if (!own || !own->starts_with('/')) return std::nullopt;
  // A parent's quota binds every cgroup below it.
  std::optional<std::size_t> limit;
  std::filesystem::path relative = std::filesystem::path(own->substr(1)).lexically_normal();
  for (;;) {
    if (auto text = read_whole_file(root / relative / "cpu.max")) {
      if (auto here = cpu_max_limit(*text); here && (!limit || *here < *limit)) limit = here;
    }
    if (relative.empty() || relative == ".") break;
    relative = relative.has_parent_path() ? relative.parent_path() : std::filesystem::path();
  }
  return limit;
}

std::size_t available_parallelism() {
  std::size_t count = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<std::size_t>(CPU_COUNT(&set));
  if (count == 0) count = std::thread::hardware_concurrency();
  if (count == 0) count = 1;
  if (auto self = read_whole_file("/proc/self/cgroup")) {
    if (auto quota = cgroup_cpu_limit("/sys/fs/cgroup", *self)) count = std::min(count, *quota);
  }
  return count;
}

std::size_t default_worker_count() { return workers_from_env_or(available_parallelism()); }

// The pool starts no threads of its own: the runtime creates them, so that
// each is named before it takes its first job. (Naming tasks posted to a
// pool's own threads reach only the threads that happen to pick them up.)
Runtime::Runtime(Options options) : blocking_(0) {
  // Counted once for both pools: it reads the affinity mask and the cgroup
  // files.
  const std::size_t processors = available_parallelism();
  const std::size_t count = options.workers ? std::max<std::size_t>(1, *options.workers)
                                            : workers_from_env_or(processors);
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
    const std::size_t blocking_threads = blocking_count(options, processors);
    blocking_threads_.reserve(blocking_threads);
    for (std::size_t i = 0; i < blocking_threads; ++i) {
      blocking_threads_.emplace_back([this, name = options.name + "-blocking"] {
        set_thread_name(name);
        install_stack_overflow_report();
        blocking_.attach();  // serves jobs until the pool is stopped
      });
    }
    for (std::size_t i = 0; i < count; ++i) {
      asio::io_context* lane = lanes_[i].get();
      workers_.emplace_back([this, lane, name = fmt::format("{}-{}", options.name, i)] {
        set_thread_name(name);
        install_stack_overflow_report();
        current_runtime = this;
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
    blocking_.stop();
    for (auto& t : blocking_threads_) t.join();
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
  for (auto& t : blocking_threads_) {
    if (t.joinable()) t.join();
  }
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

void Runtime::spawn(Task<void> task) {
  asio::co_spawn(next_executor(), std::move(task), [](std::exception_ptr error) {
    if (error) report_escaped(error);
  });
}

}  // namespace runtime
