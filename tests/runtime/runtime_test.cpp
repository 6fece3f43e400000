#include "runtime/fatal.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace {

using runtime::Runtime;
using runtime::Task;
namespace asio = boost::asio;

TEST(Runtime, BlockingWorkResumesOnAWorkerWithItsResult) {
  Runtime rt(runtime::Options{.workers = 2, .blocking_threads = 1, .name = "t"});
  std::promise<std::pair<int, std::string>> done;
  rt.spawn([&]() -> Task<void> {
    const int v = co_await rt.blocking([] { return 41 + 1; });
    done.set_value({v, std::string(runtime::thread_name())});
  }());
  auto [value, name] = done.get_future().get();
  EXPECT_EQ(value, 42);
  EXPECT_EQ(name.rfind("t-", 0), 0u) << name;  // back on a worker, not the pool
}

TEST(Runtime, AFatalErrorEndsOnlyItsTaskAndIsReportedOnce) {
  Runtime rt(runtime::Options{.workers = 2});
  testing::internal::CaptureStderr();
  std::promise<void> first_ended, second_ran;
  rt.spawn([&]() -> Task<void> {
    struct Signal {
      std::promise<void>& p;
      ~Signal() { p.set_value(); }
    } signal{first_ended};
    runtime::fatal("the task gave up");
    co_return;
  }());
  first_ended.get_future().get();
  rt.spawn([&]() -> Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
    second_ran.set_value();
  }());
  ASSERT_EQ(second_ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("the task gave up"), err.rfind("the task gave up")) << err;
  EXPECT_NE(err.find("thread 'worker-"), std::string::npos) << err;
  EXPECT_NE(err.find("runtime_test.cpp"), std::string::npos) << err;
}

TEST(Runtime, BlockOnRunsOnTheCallingThreadAndRethrows) {
  const auto caller = std::this_thread::get_id();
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
  const Case cases[] = {{"3", 3}, {"+2", 2}, {"0", std::nullopt}, {"-1", std::nullopt},
                        {"", std::nullopt}, {"two", std::nullopt}, {" 4", std::nullopt}};
  for (const auto& c : cases) {
    ::setenv(runtime::WORKER_THREADS_ENV, c.value, 1);
    testing::internal::CaptureStderr();
    if (c.expected) {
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
  EXPECT_GE(runtime::default_worker_count(), 1u);
}

}  // namespace
