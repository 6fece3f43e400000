// Sinks other than standard output: while threads log hard and another
// thread keeps replacing the sink, every call gets the context that was
// set with the sink called, and a sink replaced is no longer running once
// the replacement returns (so its context may go).

#include "http/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Sink = void (*)(std::string_view, void*);

struct Capture {
  Sink owner = nullptr;  // the sink this context was set with
  std::atomic<long> calls{0};
  std::atomic<long> foreign{0};  // calls of another sink with this context
  std::atomic<int> inside{0};    // calls in progress
};

template <int N>
void sink(std::string_view, void* context) {
  auto* capture = static_cast<Capture*>(context);
  capture->inside.fetch_add(1);
  if (capture->owner != &sink<N>) capture->foreign.fetch_add(1);
  capture->calls.fetch_add(1);
  // Long enough that a replacement often comes while a call is on.
  std::this_thread::yield();
  capture->inside.fetch_sub(1);
}

// Threads logging without pause while the test body runs.
class Loggers {
 public:
  explicit Loggers(int threads) {
    for (int t = 0; t < threads; ++t)
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) http::log::info("line");
      });
  }
  ~Loggers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

TEST(LogSink, EveryCallGetsTheContextOfTheSinkCalledAndAReplacedSinkIsDone) {
  http::log::set_level(http::log::Level::normal);
  Capture a, b;
  a.owner = &sink<0>;
  b.owner = &sink<1>;
  Capture* captures[] = {&a, &b};
  long still_inside = 0;
  http::log::set_sink(&sink<0>, &a);
  {
    Loggers loggers(4);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
      Capture* next = captures[(round + 1) % 2];
      Capture* previous = captures[round % 2];
      http::log::set_sink(next->owner, next);
      // A capture that its owner would destroy now must be left alone.
      if (previous->inside.load() != 0) ++still_inside;
    }
  }  // the loggers stop while a capture is still set
  http::log::reset_sink();
  // The run means nothing if the sinks were hardly called.
  ASSERT_GT(a.calls.load(), 0);
  ASSERT_GT(b.calls.load(), 0);
  EXPECT_EQ(a.foreign.load() + b.foreign.load(), 0) << "of " << a.calls + b.calls << " calls";
  EXPECT_EQ(still_inside, 0);
}

}  // namespace
