/*
 * Tests a coroutine runtime: blocking jobs handed to a pool, thread names, fatal errors inside
 * tasks, block_on, and the worker count taken from an environment variable, cgroup cpu.max quotas
 * and processor affinity. Each runtime test builds a Runtime from Options (workers,
 * blocking_threads, name), spawns detached Task coroutines, and waits on the test thread through
 * std::promise and std::future, since the tasks run on the runtime's own threads. Thread names are
 * read back from /proc/self/task. The cgroup tests build a throwaway cpu.max tree per case with
 * CgroupTree.
 */
#include "runtime/fatal.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using runtime::Runtime;
using runtime::Task;
namespace asio = boost::asio;

TEST(Runtime, BlockingWorkResumesOnAWorkerWithItsResult) {
  Runtime rt(runtime::Options{.workers = 2, .blocking_threads = 1, .name = "t"});
  std::promise<std::pair<int, std::string>> done;
  // The coroutines here take what they use as parameters: a capturing
  // lambda is gone before its detached coroutine runs.
  rt.spawn([](Runtime& rt, std::promise<std::pair<int, std::string>>& done) -> Task<void> {
    // The lambda runs on a blocking-pool thread; the coroutine is suspended until its value comes
    // back.
    const int v = co_await rt.blocking([] { return 41 + 1; });
    done.set_value({v, std::string(runtime::thread_name())});
  }(rt, done));
  // Blocks the test thread until the spawned task has set the pair.
  auto [value, name] = done.get_future().get();
  EXPECT_EQ(value, 42);
  EXPECT_EQ(name.rfind("t-", 0), 0u) << name;  // back on a worker, not the pool
}

// The names the system shows for this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  // Each entry is one thread of this process, and its comm file holds the name the thread gave
  // itself.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name)) names.push_back(name);
  }
  return names;
}

// A thread left unnamed shows the executable's name, and a fatal report
// from it says "<unnamed>": every thread the runtime starts must carry its
// name from its first job on, the blocking pool's included.
TEST(Runtime, EveryThreadItStartsIsNamed) {
  Runtime rt(runtime::Options{.workers = 3, .blocking_threads = 9, .name = "nm"});
  std::vector<std::string> names;
  std::size_t blocking = 0;
  std::size_t workers = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls every 20 ms for up to 20 s and stops only once exactly 9 "nm-blocking" and 3 worker
  // names are seen; any other count keeps it polling until the deadline.
  do {
    // Threads name themselves as they start; give them a moment, bounded.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    names = thread_names();
    blocking = static_cast<std::size_t>(std::count(names.begin(), names.end(), "nm-blocking"));
    workers = static_cast<std::size_t>(std::count_if(names.begin(), names.end(), [](const auto& n) {
      // Worker names are the runtime's name, a dash and an index from 0 to workers - 1.
      return n == "nm-0" || n == "nm-1" || n == "nm-2";
    }));
  } while ((blocking != 9 || workers != 3) && std::chrono::steady_clock::now() < deadline);
  std::string all;
  for (const auto& n : names) all += n + ' ';
  EXPECT_EQ(blocking, 9u) << all;
  EXPECT_EQ(workers, 3u) << all;
}

// The name fatal reports carry, on every pool thread: the jobs hold each
// other up until all have started, so each runs on a thread of its own.
TEST(Runtime, BlockingJobsRunUnderThePoolsName) {
  constexpr int THREADS = 4;
  Runtime rt(runtime::Options{.workers = 1, .blocking_threads = THREADS, .name = "bp"});
  std::atomic<int> started{0};
  std::vector<std::promise<std::string>> names(THREADS);
  for (auto& name : names) {
    rt.spawn(
        [](Runtime& rt, std::atomic<int>& started, std::promise<std::string>& out) -> Task<void> {
          // Each job counts itself in and then waits for the others, so all four can only get past
          // the wait together if each holds its own pool thread. The four names therefore come
          // from four distinct threads.
          out.set_value(co_await rt.blocking([&started] {
            started.fetch_add(1);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (started.load() < THREADS && std::chrono::steady_clock::now() < deadline) {
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return std::string(runtime::thread_name());
          }));
        }(rt, started, name));
  }
  for (auto& name : names) {
    auto future = name.get_future();
    // Bounded, so that a pool that never runs the job fails the test instead of hanging it.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(future.get(), "bp-blocking");
  }
  EXPECT_EQ(started.load(), THREADS);
}

TEST(Runtime, AFatalErrorEndsOnlyItsTaskAndIsReportedOnce) {
  Runtime rt(runtime::Options{.workers = 2});
  // Capture starts before either task is spawned, so the report a worker writes to stderr is
  // caught.
  testing::internal::CaptureStderr();
  std::promise<void> first_ended, second_ran;
  rt.spawn([](std::promise<void>& first_ended) -> Task<void> {
    struct Signal {
      std::promise<void>& p;
      ~Signal() { p.set_value(); }
    } signal{first_ended};
    runtime::fatal("the task gave up");
    co_return;
  }(first_ended));
  first_ended.get_future().get();
  // A second task that must still run to completion after the failure shows that the worker
  // survived it.
  rt.spawn([](std::promise<void>& second_ran) -> Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
    second_ran.set_value();
  }(second_ran));
  ASSERT_EQ(second_ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const std::string err = testing::internal::GetCapturedStderr();
  // The first and last occurrences coincide, so the message was not written twice.
  EXPECT_EQ(err.find("the task gave up"), err.rfind("the task gave up")) << err;
  // With no name given in Options, the report names a worker thread "worker-…" and carries the
  // file of the call site.
  EXPECT_NE(err.find("thread 'worker-"), std::string::npos) << err;
  EXPECT_NE(err.find("runtime_test.cpp"), std::string::npos) << err;
}

TEST(Runtime, BlockOnRunsOnTheCallingThreadAndRethrows) {
  const auto caller = std::this_thread::get_id();
  // The coroutine runs on the thread that called block_on, which returns its co_return value; an
  // exception thrown inside propagates out of block_on.
  EXPECT_EQ(Runtime::block_on([&]() -> Task<bool> { co_return std::this_thread::get_id() == caller; }()),
            true);
  EXPECT_THROW(Runtime::block_on([]() -> Task<void> {
                 throw std::runtime_error("boom");
                 co_return;
               }()),
               std::runtime_error);
}

TEST(Runtime, WorkerCountVariable) {
  struct Case {
    const char* value;
    std::optional<std::size_t> expected;  // nullopt: a fatal error naming the variable
  };
  // Accepted: an optional single leading plus, leading zeros, and up to 18 digits. Rejected: zero,
  // negatives, empty text, a bare or doubled plus, letters, surrounding spaces, and 19 or more
  // digits.
  const Case cases[] = {{"3", 3},
                        {"+2", 2},
                        {"007", 7},
                        {"999999999999999999", 999'999'999'999'999'999},  // 18 digits
                        {"0", std::nullopt},
                        {"+0", std::nullopt},
                        {"-1", std::nullopt},
                        {"", std::nullopt},
                        {"+", std::nullopt},
                        {"++2", std::nullopt},
                        {"two", std::nullopt},
                        {" 4", std::nullopt},
                        {"4 ", std::nullopt},
                        {"1000000000000000000", std::nullopt},  // 19 digits
                        {"99999999999999999999999", std::nullopt}};
  for (const auto& c : cases) {
    ::setenv(runtime::WORKER_THREADS_ENV, c.value, 1);
    testing::internal::CaptureStderr();
    if (c.expected) {
      // Capture is reset for each case, so a rejected value's error can be checked to name the
      // variable.
      EXPECT_EQ(runtime::default_worker_count(), *c.expected) << c.value;
    } else {
      EXPECT_THROW(runtime::default_worker_count(), runtime::FatalError) << c.value;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    if (!c.expected) {
      EXPECT_NE(err.find(runtime::WORKER_THREADS_ENV), std::string::npos) << err;
    }
  }
  ::unsetenv(runtime::WORKER_THREADS_ENV);
  // With the variable unset, the count comes from the machine and is at least one.
  EXPECT_GE(runtime::default_worker_count(), 1u);
}

TEST(AvailableParallelism, ACpuMaxTextAllowsItsQuotaInWholeProcessorsRoundedUp) {
  struct Case {
    const char* text;
    std::optional<std::size_t> limit;
  };
  // cpu.max holds "quota period", and the limit is quota / period rounded up: 150000 / 100000 =
  // 1.5 gives 2. "max", a missing period, a zero or non-numeric quota, and a zero period all give
  // no limit.
  const Case cases[] = {
      {"200000 100000\n", 2},
      {"150000 100000", 2},   // one and a half processors: both run
      {"50000 100000\n", 1},  // less than one still runs on one
      {"1 1000000", 1},
      {"400000 100000", 4},
      {"max 100000\n", std::nullopt},
      {"", std::nullopt},
      {"200000", std::nullopt},
      {"0 100000", std::nullopt},
      {"x 100000", std::nullopt},
      {"200000 0", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime::cpu_max_limit(c.text), c.limit) << '"' << c.text << '"';
  }
}

// A cgroup file system below a temporary folder.
class CgroupTree {
 public:
  CgroupTree() {
    // The pid plus a per-process counter keeps fixtures from the same or concurrent test runs in
    // separate directories.
    root_ = std::filesystem::temp_directory_path() /
            ("cgroup-fixture-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_));
    std::filesystem::create_directories(root_);
  }
  // Removes the whole tree, so each case starts with nothing left over from the one before.
  ~CgroupTree() { std::filesystem::remove_all(root_); }
  void quota(const std::string& group, const std::string& text) const {
    std::filesystem::create_directories(root_ / group);
    std::ofstream(root_ / group / "cpu.max") << text;
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path root_;
};

// Only the unified "0::" line of /proc/self/cgroup is followed. Every cpu.max from that group up
// to the root is read, and the smallest limit wins: a 100000/100000 parent over a 600000/100000
// child gives 1.
TEST(AvailableParallelism, TheTightestQuotaOnTheCgroupsPathBinds) {
  struct Quota {
    const char* group;
    const char* text;
  };
  struct Case {
    const char* name;
    std::vector<Quota> quotas;
    const char* self;  // /proc/self/cgroup
    std::optional<std::size_t> limit;
  };
  const Case cases[] = {
      {"own quota", {{"app/job", "300000 100000\n"}}, "0::/app/job\n", 3},
      {"a parent's quota binds its children",
       {{"app", "200000 100000\n"}, {"app/job", "max 100000\n"}}, "0::/app/job\n", 2},
      {"the tighter of two",
       {{"app", "100000 100000\n"}, {"app/job", "600000 100000\n"}}, "0::/app/job\n", 1},
      {"no quota anywhere", {{"app/job", "max 100000\n"}}, "0::/app/job\n", std::nullopt},
      {"a quota elsewhere does not count", {{"other", "100000 100000\n"}}, "0::/app/job\n",
       std::nullopt},
      {"version 1 lines are not read", {{"app", "100000 100000\n"}},
       "4:cpu,cpuacct:/app\n1:name=systemd:/app\n", std::nullopt},
      {"the unified line among version 1 lines", {{"app", "100000 100000\n"}},
       "4:cpu,cpuacct:/\n0::/app\n", 1},
      {"the root cgroup", {}, "0::/\n", std::nullopt},
      {"nothing to read", {}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree per case keeps one case's quotas from binding another.
    CgroupTree tree;
    for (const Quota& q : c.quotas) tree.quota(q.group, q.text);
    EXPECT_EQ(runtime::cgroup_cpu_limit(tree.root(), c.self), c.limit);
  }
}

TEST(AvailableParallelism, CountsTheProcessorsTheCallerMayRunOn) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int first = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) first = cpu;
  }
  ASSERT_GE(first, 0);
  // The available count never exceeds the processors in the calling thread's affinity mask.
  EXPECT_LE(runtime::available_parallelism(), static_cast<std::size_t>(CPU_COUNT(&allowed)));

  // On a thread bound to one processor (affinity is per thread), whatever
  // the machine has: one worker.
  ::unsetenv(runtime::WORKER_THREADS_ENV);
  std::size_t seen = 0, workers = 0;
  std::thread bound([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // If binding fails, seen and workers stay 0 and both expectations below fail.
    if (::sched_setaffinity(0, sizeof one, &one) != 0) return;
    seen = runtime::default_worker_count();
    runtime::Options options;
    options.name = "bound";
    Runtime rt(std::move(options));
    // A Runtime built with default worker settings on this thread takes its count from the same
    // affinity-limited default.
    workers = rt.worker_count();
  });
  bound.join();
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(workers, 1u);
}

}  // namespace
