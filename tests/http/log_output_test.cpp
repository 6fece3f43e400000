// The log's own output on standard output: lines arrive whole, each
// thread's in order, and none is held back once the work is done; `print`
// and `flush` take in what threads still hold; a reader that stops reading
// costs lines, counted in a later line, but never stops the threads that
// log.

#include "http/log.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Standard output goes to a pipe while the object lives.
class StdoutPipe {
 public:
  StdoutPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read_end_ = fds[0];
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
  }
  ~StdoutPipe() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(read_end_);
  }

  // Reads everything that arrives until `until` is in it or the time is up.
  std::string read_until(std::string_view until, std::chrono::milliseconds limit) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (text.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{read_end_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(read_end_, chunk, sizeof chunk);
      if (n > 0) text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
  }

  // What is in the pipe now, without waiting for more.
  std::string read_available() {
    std::string text;
    for (;;) {
      pollfd p{read_end_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return text;
      char chunk[65536];
      const ssize_t n = ::read(read_end_, chunk, sizeof chunk);
      if (n <= 0) return text;
      text.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // What arrives until it holds `lines` line feeds, or the time is up.
  std::string read_lines(std::size_t lines, std::chrono::milliseconds limit) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < lines) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{read_end_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(read_end_, chunk, sizeof chunk);
      if (n > 0) text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  int read_end_ = -1;
  int saved_ = -1;
};

// The lines `line(source, i)` of each source appear in `text` in the order
// of `i`, whatever comes between them.
void expect_in_order(const std::string& text, int sources, int lines,
                     const std::function<std::string(int, int)>& line) {
  for (int source = 0; source < sources; ++source) {
    std::size_t at = 0;
    for (int i = 0; i < lines; ++i) {
      const std::string expected = line(source, i);
      const std::size_t found = text.find(expected, at);
      ASSERT_NE(found, std::string::npos) << expected << "missing or out of order in:\n" << text;
      at = found + expected.size();
    }
  }
}

TEST(LogOutput, LinesOfBusyWorkersAllArriveInOrderWithoutFurtherActivity) {
  http::log::reset_sink();
  http::log::set_level(http::log::Level::normal);
  StdoutPipe out;
  {
    runtime::Runtime rt(runtime::Options{.workers = 2, .blocking_threads = 1, .name = "log"});
    // Two tasks on the same lane log in turns; the lane then goes idle.
    for (int task = 0; task < 2; ++task) {
      auto lines = [](int task) -> runtime::Task<void> {
        for (int i = 0; i < 200; ++i) {
          http::log::info("task {} line {}", task, i);
          co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                     boost::asio::use_awaitable);
        }
      };
      boost::asio::co_spawn(rt.lane_executor(0), lines(task), boost::asio::detached);
    }
    // A line from a thread that is not a worker is written at once.
    http::log::info("from the test thread");
    const std::string text = out.read_lines(401, std::chrono::seconds(30));
    EXPECT_NE(text.find("from the test thread\n"), std::string::npos);
    expect_in_order(text, 2, 200, [](int task, int i) {
      return "task " + std::to_string(task) + " line " + std::to_string(i) + "\n";
    });
  }
}

// What a run wrote, line by line: the lines that `logged` matches (its
// groups: the logging thread, if there are two, and the line's number),
// each thread's in order and none twice; the lines counted as dropped by
// the notices; and nothing else but `last`, so every line is whole.
struct Tally {
  long seen = 0;
  long dropped = 0;
};

Tally tally_lines(const std::string& text, const std::regex& logged, const std::string& last) {
  const std::regex dropped_line("warning: (\\d+) log lines? dropped: standard output did not keep up");
  Tally tally;
  std::map<long, long> numbers;  // the last seen per thread
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "a line without its end";
      break;
    }
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    std::smatch m;
    if (std::regex_match(line, m, logged)) {
      const long thread = m.size() > 2 ? std::stol(m[1]) : 0;
      const long n = std::stol(m[m.size() - 1]);
      const auto [previous, first] = numbers.try_emplace(thread, n);
      if (!first) {
        EXPECT_GT(n, previous->second) << "out of order or twice: " << line;
        previous->second = n;
      }
      ++tally.seen;
    } else if (std::regex_match(line, m, dropped_line)) {
      tally.dropped += std::stol(m[1]);
    } else {
      EXPECT_EQ(line, last) << "not a whole line of its own";
    }
  }
  return tally;
}

TEST(LogOutput, AReaderThatStopsCostsCountedLinesButNeverBlocksTheLoggingThread) {
  http::log::reset_sink();
  http::log::set_level(http::log::Level::normal);
  StdoutPipe out;  // nobody reads it until the flood is over
  constexpr int FLOOD = 60000;  // far more than the pipe and the queue hold
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread flood([&done] {
    for (int i = 0; i < FLOOD; ++i)
      http::log::info("flood line {:06} with some padding to make it as long as a request notice", i);
    done.set_value();
  });
  const bool returned = finished.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Read from here on, so that a logger stuck on the pipe gets free and the
  // test ends either way.
  std::promise<std::string> read;
  auto text_future = read.get_future();
  std::thread reader([&out, &read] { read.set_value(out.read_until("after the flood\n", std::chrono::seconds(60))); });
  flood.join();
  EXPECT_TRUE(returned) << "logging blocked on a pipe nobody reads";
  EXPECT_TRUE(http::log::flush(std::chrono::seconds(30)));
  http::log::info("after the flood");
  EXPECT_TRUE(http::log::flush(std::chrono::seconds(30)));
  reader.join();
  const std::string text = text_future.get();

  // Whole lines only, the flood's in order; every line that went is counted.
  const auto [seen, dropped] = tally_lines(
      text, std::regex("flood line (\\d{6}) with some padding to make it as long as a request notice"),
      "after the flood");
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(seen + dropped, FLOOD);
  EXPECT_NE(text.find("keep up\nafter the flood\n"), std::string::npos)
      << "the lines dropped last are counted just before the next line";
}

TEST(LogOutput, ALineLongerThanTheQueueIsDroppedAndCountedAndLaterLinesStillCome) {
  http::log::reset_sink();
  http::log::set_level(http::log::Level::normal);
  ASSERT_TRUE(http::log::flush(std::chrono::seconds(30)));  // nothing queued before it
  StdoutPipe out;
  std::promise<std::string> read;
  auto text_future = read.get_future();
  std::thread reader([&out, &read] { read.set_value(out.read_until("after it\n", std::chrono::seconds(30))); });
  http::log::info("{}", std::string(4 * 1024 * 1024, 'x'));
  http::log::info("after it");
  EXPECT_TRUE(http::log::flush(std::chrono::seconds(30)));
  reader.join();
  EXPECT_EQ(text_future.get(),
            "warning: 1 log line dropped: standard output did not keep up\nafter it\n");
}

// Lines wait in their thread's buffer far longer than any test runs, so
// that only `print` and `flush` can bring them out.
class LongGatherPeriod {
 public:
  LongGatherPeriod() { http::log::detail::set_gather_period(std::chrono::hours(1)); }
  ~LongGatherPeriod() { http::log::detail::set_gather_period(http::log::detail::DEFAULT_GATHER_PERIOD); }
};

// Threads that log their lines, then stay alive (so that nothing of a
// thread's end hands the lines over) until released.
class LoggingThreads {
 public:
  LoggingThreads(int threads, int lines) {
    for (int t = 0; t < threads; ++t) {
      logged_.emplace_back();
      std::future<void> logged = logged_.back().get_future();
      threads_.emplace_back([t, lines, p = &logged_.back(), released = released_] {
        for (int i = 0; i < lines; ++i) http::log::info("held thread {} line {}", t, i);
        p->set_value();
        released.wait();
      });
      logged.wait();
    }
  }
  ~LoggingThreads() {
    release_.set_value();
    for (auto& t : threads_) t.join();
  }
  static std::string line(int thread, int i) {
    return "held thread " + std::to_string(thread) + " line " + std::to_string(i) + "\n";
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::list<std::promise<void>> logged_;
  std::vector<std::thread> threads_;
};

// Each thread's lines appear in the order logged.
void expect_each_in_order(const std::string& text, int threads, int lines) {
  expect_in_order(text, threads, lines, LoggingThreads::line);
}

TEST(LogOutput, PrintComesAfterEveryLineOtherThreadsHaveGathered) {
  http::log::reset_sink();
  http::log::set_level(http::log::Level::normal);
  StdoutPipe out;
  LongGatherPeriod hold;
  LoggingThreads threads(3, 20);
  http::log::print("printed\n");
  const std::string text = out.read_until("printed\n", std::chrono::seconds(30));
  ASSERT_NE(text.find("printed\n"), std::string::npos) << text;
  const std::string before = text.substr(0, text.find("printed\n"));
  expect_each_in_order(before, 3, 20);
}

TEST(LogOutput, FlushWritesLinesThatLivingThreadsStillHold) {
  http::log::reset_sink();
  http::log::set_level(http::log::Level::normal);
  StdoutPipe out;  // the lines fit in it: nobody needs to read during the flush
  LongGatherPeriod hold;
  LoggingThreads threads(4, 50);
  http::log::info("from the flushing thread");
  ASSERT_TRUE(http::log::flush(std::chrono::seconds(30)));
  // Written by the time flush returns, not some time later.
  const std::string text = out.read_available();
  EXPECT_NE(text.find("from the flushing thread\n"), std::string::npos) << text;
  expect_each_in_order(text, 4, 50);
}

TEST(LogOutput, LinesOfAThreadThatGoesIdleAppearWithoutMoreLogging) {
  http::log::reset_sink();
  http::log::set_level(http::log::Level::normal);
  StdoutPipe out;
  LoggingThreads threads(1, 3);  // logs, then waits with the lines gathered
  const std::string text = out.read_lines(3, std::chrono::seconds(30));
  expect_each_in_order(text, 1, 3);
}

// Many threads log at once and end; every line is counted: it arrives
// whole, once, in its thread's order, or is dropped and counted in a
// notice.
TEST(LogOutput, LinesOfManyThreadsAllArriveOrAreCountedAsDropped) {
  http::log::reset_sink();
  http::log::set_level(http::log::Level::normal);
  struct Case {
    const char* name;
    int threads;
    int lines;  // per thread
    bool reader_stalls;  // nobody reads until every thread is done
  };
  const Case cases[] = {
      // Under the writer's queue limit in all: nothing may be dropped.
      {"a reader that keeps up", 8, 1200, false},
      // Several MiB while nobody reads: lines must go, and be counted.
      {"a reader that stalls", 8, 8000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StdoutPipe out;
    std::promise<std::string> read;
    auto text_future = read.get_future();
    std::thread reader;
    auto start_reader = [&] {
      reader = std::thread(
          [&out, &read] { read.set_value(out.read_until("end of the run\n", std::chrono::seconds(120))); });
    };
    if (!c.reader_stalls) start_reader();
    std::vector<std::thread> loggers;
    for (int t = 0; t < c.threads; ++t) {
      loggers.emplace_back([t, &c] {
        for (int i = 0; i < c.lines; ++i)
          http::log::info("thread {:02} line {:06} padded to the length of a request notice", t, i);
      });
    }
    for (auto& l : loggers) l.join();
    if (c.reader_stalls) start_reader();
    EXPECT_TRUE(http::log::flush(std::chrono::seconds(30)));
    http::log::info("end of the run");
    EXPECT_TRUE(http::log::flush(std::chrono::seconds(30)));
    reader.join();
    const std::string text = text_future.get();

    const auto [seen, dropped] = tally_lines(
        text, std::regex("thread (\\d{2}) line (\\d{6}) padded to the length of a request notice"),
        "end of the run");
    EXPECT_EQ(seen + dropped, static_cast<long>(c.threads) * c.lines);
    if (c.reader_stalls) {
      EXPECT_GT(dropped, 0);
    } else {
      EXPECT_EQ(dropped, 0);
    }
  }
}

}  // namespace
