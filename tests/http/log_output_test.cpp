// The log's own output on standard output: lines that workers log while
// busy are written together, but none is held back once the work is done.

#include "http/log.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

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
    for (int task = 0; task < 2; ++task) {
      std::size_t at = 0;
      for (int i = 0; i < 200; ++i) {
        const std::string line = "task " + std::to_string(task) + " line " + std::to_string(i) + "\n";
        const std::size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "missing or out of order in:\n" << text;
        at = found + line.size();
      }
    }
  }
}

}  // namespace
