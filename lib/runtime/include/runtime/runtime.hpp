#pragma once
// The multi-thread asynchronous runtime: worker threads that each drive an
// I/O and timer reactor of their own (a "lane"), a separate pool for
// blocking work (disk), and detached tasks whose fatal errors end only the
// task.
//
// A task stays on the lane it was started on: its handlers never run on two
// threads at once, so what it owns needs no strand or lock, and a resumed
// task finds its data in the cache of the core it left. Work is spread by
// starting tasks on different lanes.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace runtime {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

// The environment variable that overrides the worker count.
inline constexpr const char* WORKER_THREADS_ENV = "TAVRO_WORKER_THREADS";

struct Options {
  // Worker threads; unset means TAVRO_WORKER_THREADS when set, else one per
  // processor the process may run on (see available_parallelism).
  std::optional<std::size_t> workers;
  // Threads for blocking work such as opening and reading files.
  std::size_t blocking_threads = 0;  // 0: a default fitted to the machine
  // Worker threads are named "<name>-<n>"; blocking ones "<name>-blocking".
  std::string name = "worker";
};

// The processors this process may run on: those of its CPU affinity mask,
// no more than a cgroup CPU quota allows; at least 1.
std::size_t available_parallelism();

// The whole processors that the cgroup v2 CPU quotas of a process allow, the
// tightest along its cgroup's path up to `root` (where the cgroup file
// system is mounted); `self_cgroup` is the text of /proc/self/cgroup.
// nullopt when no quota applies.
std::optional<std::size_t> cgroup_cpu_limit(const std::filesystem::path& root,
                                            std::string_view self_cgroup);

// The whole processors one cpu.max text ("<quota> <period>" or "max
// <period>") allows, rounded up; nullopt for no limit or an unreadable text.
std::optional<std::size_t> cpu_max_limit(std::string_view text);

// The worker count the runtime would pick by default. A TAVRO_WORKER_THREADS
// that is not a positive decimal number (an optional leading '+') is a fatal
// error naming the variable.
std::size_t default_worker_count();

class Runtime {
 public:
  // Starts the worker and blocking threads. Throws std::system_error when a
  // thread cannot be created, FatalError for a bad worker-count variable.
  explicit Runtime(Options options = {});
  ~Runtime();  // stops the reactor and joins every thread

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::size_t worker_count() const noexcept { return workers_.size(); }

  // One lane per worker thread.
  std::size_t lane_count() const noexcept { return lanes_.size(); }
  asio::any_io_executor lane_executor(std::size_t lane) noexcept {
    return lanes_[lane % lanes_.size()]->get_executor();
  }
  // The lanes in turn, to spread tasks and connections over the workers.
  asio::any_io_executor next_executor() noexcept;

  // Starts `task` detached on the next lane. An exception that ends it is
  // reported once on standard error; the process runs on.
  void spawn(Task<void> task);

  // Runs `fn` on the blocking pool and resumes the caller on its own
  // executor with the result (or the exception).
  //
  // Not itself a coroutine, and the coroutine it returns takes only raw
  // pointers: g++ 12 may destroy a coroutine's non-trivial by-value
  // parameters and lambda captures twice, so the work travels on the heap,
  // owned by a local of the coroutine.
  template <class F>
  Task<std::invoke_result_t<F>> blocking(F fn) {
    using R = std::invoke_result_t<F>;
    return run_blocking<R, F>(this, new BlockingJob<R, F>{std::move(fn), std::nullopt, nullptr});
  }

  // The runtime whose worker thread is calling; null on any other thread.
  // Only for an entry point whose signature cannot carry the runtime (the
  // server task spawned by the start-up hook); libraries take it as an
  // argument instead.
  static Runtime* current() noexcept;

  // Runs `task` to its end on the calling thread, which is not a worker,
  // and returns its result; an exception that ends it is rethrown.
  template <class T>
  static T block_on(Task<T> task);

 private:
  template <class R, class F>
  struct BlockingJob {
    F fn;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
    std::exception_ptr error;

    void run() noexcept {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          result.emplace(true);
        } else {
          result.emplace(fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
    }
  };

  template <class R, class F>
  static Task<R> run_blocking(Runtime* rt, BlockingJob<R, F>* raw) {
    std::unique_ptr<BlockingJob<R, F>> job(raw);
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [rt, raw](auto handler) {
          asio::post(rt->blocking_, [raw, handler = std::move(handler)]() mutable {
            raw->run();
            // Back to the awaiting coroutine's own executor.
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
          });
        },
        asio::use_awaitable);
    if (job->error) std::rethrow_exception(job->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*job->result);
  }

  // A lane whose services can be shut down apart from being destroyed.
  struct Lane : asio::io_context {
    using asio::io_context::io_context;
    void shut_down() { shutdown(); }
  };
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::atomic<std::size_t> next_lane_{0};
  asio::thread_pool blocking_;
  std::vector<std::thread> blocking_threads_;  // attached to blocking_, named by the runtime
  std::vector<std::thread> workers_;
};

template <class T>
T Runtime::block_on(Task<T> task) {
  asio::io_context local(1);
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(local, std::move(task), [&](std::exception_ptr e) {
      error = e;
      result.emplace(true);
    });
  } else {
    asio::co_spawn(local, std::move(task), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) result.emplace(std::move(value));
    });
  }
  local.run();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace runtime
