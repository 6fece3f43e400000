// Other programs on the machine can connect to the launcher's port. One
// that holds thousands of idle connections, or streams a request without
// end, must not take the window's own page away, nor use up the process's
// descriptors (the toolkit ends the whole program when it cannot make one).

#include "proc.hpp"

#include "harness/install.hpp"
#include "harness/net.hpp"
#include "harness/process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* PAGE = "<!DOCTYPE html><title>Tavro</title><p>the app page</p>";

// Raises this test's own soft limit on descriptors as far as it goes: the
// clients below need thousands.
std::uint64_t raise_own_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

int start_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Keeps `count` connections open and idle, sending nothing, and opens a new
// one at once for each that the server closes, until told to stop.
class Hoarder {
 public:
  Hoarder(std::uint16_t port, std::size_t count) : port_(port), count_(count) {
    thread_ = std::thread([this] { run(); });
  }
  ~Hoarder() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t opened() const { return opened_; }
  std::uint64_t closed_by_server() const { return closed_; }

 private:
  void run() {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::unordered_map<int, bool> open;
    auto open_one = [&] {
      const int fd = start_connect(port_);
      if (fd < 0) return false;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.fd = fd;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      open.emplace(fd, true);
      ++opened_;
      return true;
    };
    std::vector<epoll_event> events(256);
    while (!stop_) {
      while (open.size() < count_ && !stop_) {
        if (!open_one()) break;  // out of ports or descriptors for a moment
      }
      const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 20);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        // The server answers nothing to a connection that sent nothing:
        // any event is its end.
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        open.erase(fd);
        ++closed_;
      }
    }
    for (const auto& [fd, _] : open) ::close(fd);
    ::close(ep);
  }

  std::uint16_t port_;
  std::size_t count_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> opened_{0};
  std::atomic<std::uint64_t> closed_{0};
  std::thread thread_;
};

// Starts the launcher under soft and hard limits of 1,024 open files, so
// that it cannot raise its own.
harness::Server start_under_desktop_limit(const harness::TempInstall& in,
                                          std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
  harness::ProcessOptions options;
  options.exe = "/bin/sh";
  options.args = {"-c", "ulimit -Sn 1024 && ulimit -Hn 1024 && exec ./tavro"};
  options.env = std::move(env);
  return harness::start_server(in, options);
}

TEST(HoardingClients, CannotTakeTheAppPageAwayNorTheProcessDescriptors) {
  constexpr std::size_t HOARDED = 2000;
  constexpr std::uint64_t LIMIT = 1024;
  if (raise_own_limit() < HOARDED + 200) GTEST_SKIP() << "this test needs " << HOARDED + 200 << " descriptors";
  harness::TempInstall in;
  in.write("assets/tavro_build/index.html", PAGE);
  // The window starts while the connections pile up: it too must get its
  // page and live.
  auto server = start_under_desktop_limit(in);
  const pid_t pid = server.process->pid();
  Hoarder hoarder(server.port, HOARDED);

  std::size_t most_fds = 0;
  std::size_t asked = 0;
  std::size_t answered = 0;
  Clock::duration slowest{};
  std::string failure;
  const auto end = Clock::now() + 20s;
  while (Clock::now() < end) {
    const auto next = Clock::now() + 250ms;
    ++asked;
    const auto sent = Clock::now();
    try {
      const harness::Response r = harness::get(server.port, "/");
      if (r.status == 200 && r.body == PAGE) ++answered;
      else if (failure.empty()) failure = "answered " + std::to_string(r.status);
    } catch (const std::exception& e) {
      if (failure.empty()) failure = e.what();
    }
    slowest = std::max(slowest, Clock::now() - sent);
    most_fds = std::max(most_fds, robustness::open_fds(pid));
    ASSERT_TRUE(server.process->running()) << server.process->transcript();
    std::this_thread::sleep_until(next);
  }
  const auto slowest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
  std::printf("hoarder: %llu connections opened, %llu closed by the server; the launcher held at most "
              "%zu descriptors; slowest page answer %lld ms over %zu requests\n",
              static_cast<unsigned long long>(hoarder.opened()),
              static_cast<unsigned long long>(hoarder.closed_by_server()), most_fds,
              static_cast<long long>(slowest_ms), asked);
  EXPECT_EQ(answered, asked) << "first failure: " << failure;
  EXPECT_LT(most_fds, LIMIT);
  // The hoarder really held the server at its cap: it was made to close
  // connections far more often than the idle time-out alone would.
  EXPECT_GT(hoarder.closed_by_server(), HOARDED);
  EXPECT_TRUE(server.process->running()) << server.process->transcript();
  EXPECT_FALSE(server.process->wait_for_text(harness::Stream::err, "GLib-ERROR", 0ms))
      << server.process->transcript();
}

// Sends `prefix`, then `unit` again and again as fast as the server takes it,
// until the server closes the connection or `give_up` passes; how long the
// connection stayed open.
struct StreamResult {
  Clock::duration open_for{};
  bool closed_by_server = false;
  std::uint64_t sent = 0;
};

// With `helpers`, that many more threads send the same bytes on the same
// connection once the prefix is out, so that the server always finds more
// to read.
StreamResult stream_until_closed(std::uint16_t port, const std::string& prefix,
                                 const std::string& unit, Clock::duration give_up,
                                 std::size_t helpers = 0) {
  StreamResult result;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return result;
  }
  // Prepared once, so that the stream goes as fast as the server reads.
  std::string rest;
  while (rest.size() < 1024 * 1024) rest += unit;
  std::string batch = prefix + rest;
  std::size_t offset = 0;
  const auto start = Clock::now();
  std::atomic<bool> stop{false};
  std::vector<std::thread> extra;
  auto start_helpers = [&] {
    for (std::size_t i = 0; i < helpers; ++i)
      extra.emplace_back([&] {
        while (!stop && Clock::now() - start < give_up) {
          pollfd p{fd, POLLOUT, 0};
          if (::poll(&p, 1, 100) <= 0) continue;
          if (::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
              errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            break;
        }
      });
  };
  while (Clock::now() - start < give_up) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLERR | POLLHUP)) {
      result.closed_by_server = true;
      break;
    }
    const ssize_t n = ::send(fd, batch.data() + offset, batch.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      result.closed_by_server = true;  // reset or broken: the server closed
      break;
    }
    result.sent += static_cast<std::uint64_t>(n);
    offset += static_cast<std::size_t>(n);
    if (offset == batch.size()) {
      if (batch.size() != rest.size()) {
        batch = rest;
        start_helpers();
      }
      offset = 0;
    }
  }
  stop = true;
  for (auto& t : extra) t.join();
  result.open_for = Clock::now() - start;
  ::close(fd);
  return result;
}

std::string chunk_with_extension(std::size_t extension_size) {
  return "1;x=" + std::string(extension_size, 'e') + "\r\nA\r\n";
}

constexpr const char* CHUNKED_HEAD =
    "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(StreamingClients, AreClosedWithinTheIdleTimeoutWhileThePageIsServed) {
  constexpr std::size_t STREAMERS = 8;
  constexpr auto LINGER = 2s;  // what the server reads and drops after an error answer
  struct Case {
    const char* what;
    const char* keep_alive;     // TAVRO_HTTP_KEEP_ALIVE, the idle time-out
    Clock::duration closed_by;  // with a margin for a loaded machine
  };
  const Case cases[] = {
      // Whichever comes first, the time-out or the bound on what a request
      // may send.
      {"the default time-out", "5", 5s + 2s},
      // A time-out far away: only the bound stops them, and after the
      // error answer the drain.
      {"a time-out of ten minutes", "600", LINGER + 3s},
  };
  // Tiny chunks with long extensions: the body limit counts one byte per
  // chunk. A server that reads on for as long as the bytes come keeps
  // them the whole 20 s.
  const std::string unit = chunk_with_extension(30 * 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    harness::TempInstall in;
    in.write("assets/tavro_build/index.html", PAGE);
    auto server = start_under_desktop_limit(in, {{"TAVRO_HTTP_KEEP_ALIVE", c.keep_alive}});

    std::vector<StreamResult> results(STREAMERS);
    std::vector<std::thread> streamers;
    for (std::size_t i = 0; i < STREAMERS; ++i)
      streamers.emplace_back([&, i] { results[i] = stream_until_closed(server.port, CHUNKED_HEAD, unit, 20s); });

    std::size_t asked = 0, answered = 0;
    Clock::duration slowest{};
    const auto end = Clock::now() + c.closed_by + 1s;
    while (Clock::now() < end) {
      const auto sent = Clock::now();
      ++asked;
      try {
        if (harness::get(server.port, "/").status == 200) ++answered;
      } catch (const std::exception&) {
      }
      slowest = std::max(slowest, Clock::now() - sent);
      std::this_thread::sleep_for(250ms);
    }
    for (auto& t : streamers) t.join();

    EXPECT_EQ(answered, asked);
    std::printf("%s: slowest page answer beside %zu streaming clients: %lld ms\n", c.what, STREAMERS,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
    for (std::size_t i = 0; i < STREAMERS; ++i) {
      SCOPED_TRACE("streamer " + std::to_string(i));
      EXPECT_TRUE(results[i].closed_by_server) << "sent " << results[i].sent << " bytes";
      EXPECT_LT(results[i].open_for, c.closed_by)
          << std::chrono::duration_cast<std::chrono::milliseconds>(results[i].open_for).count()
          << " ms, " << results[i].sent << " bytes";
    }
    EXPECT_TRUE(server.process->running()) << server.process->transcript();
  }
}

TEST(StreamingClients, TheDrainAfterAnErrorAnswerEndsInTimeAgainstFastSenders) {
  harness::TempInstall in;
  in.write("assets/tavro_build/index.html", PAGE);
  // One worker: the drains share it, so that one that reads on for as
  // long as bytes come lets the others' bytes pile up.
  auto server = start_under_desktop_limit(in, {{"TAVRO_WORKER_THREADS", "1"}});
  constexpr auto LINGER = 2s;  // what the server reads and drops after an error answer

  struct Case {
    const char* what;
    std::string head;  // refused at once; the rest of the stream is drained
  };
  const Case cases[] = {
      {"a malformed request line", "GARBAGE\r\n\r\n"},
      {"a body over the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n"},
      {"an unknown transfer coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: zz, chunked\r\n\r\n"},
      {"a request line over the header limit", "GET /" + std::string(64 * 1024, 'a')},
  };
  const std::string unit(64 * 1024, 'z');
  std::vector<StreamResult> results(std::size(cases));
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    senders.emplace_back([&, i] { results[i] = stream_until_closed(server.port, cases[i].head, unit, 15s, 3); });
  for (auto& t : senders) t.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const StreamResult& r = results[i];
    std::printf("%s: closed after %lld ms\n", cases[i].what,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(r.open_for).count()));
    EXPECT_TRUE(r.closed_by_server);
    EXPECT_LT(r.open_for, LINGER + 1500ms)
        << std::chrono::duration_cast<std::chrono::milliseconds>(r.open_for).count() << " ms";
  }
  EXPECT_EQ(harness::get(server.port, "/").status, 200);
}

}  // namespace
