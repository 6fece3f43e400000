// How many connections a server keeps open, and which one goes when a new
// client needs room: the one that has waited longest for a request, never
// one that is busy answering.

#include "connections.hpp"
#include "http/file_server.hpp"
#include "http/server.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using http::detail::ConnectionTable;
using testing_support::CleanHttpEnv;
using testing_support::LogCapture;
using testing_support::RunningServer;
using testing_support::TempDir;
using testing_support::test_config;
using Clock = std::chrono::steady_clock;

TEST(ConnectionCap, LeavesTheProcessMostOfItsDescriptors) {
  struct Case {
    std::uint64_t limit;
    std::size_t cap;
  };
  const Case cases[] = {
      {1024, 256},  // the usual desktop: 256 connections, 256 files kept, 256 for the rest
      {4096, 1024},
      {20000, 4096},  // beyond a few thousand, idle connections only cost memory
      {65536, 4096},
      {std::numeric_limits<std::uint64_t>::max(), 4096},
      {256, 64},
      {16, 4},
      {4, 1},  // always room for one
      {0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    const std::size_t cap = http::connection_cap(c.limit);
    EXPECT_EQ(cap, c.cap);
    if (c.limit >= 16) {
      // Each connection may hold a file besides its socket; with the
      // cache's share the server never takes more than three quarters.
      EXPECT_LE(2 * cap + http::open_file_cache_capacity(c.limit), c.limit - c.limit / 4);
    }
  }
}

// Two connected sockets: the table's entry gets one end, the test watches
// the other.
struct Pair {
  Pair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
  ~Pair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Whether the table shut the entry's end down: the peer reads an end.
  bool shut_down() const {
    pollfd p{fds[1], POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char byte;
    return ::recv(fds[1], &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
  }
  int fds[2] = {-1, -1};
};

TEST(ConnectionTable, EvictsTheLongestIdleFirstAndNeverABusyOne) {
  ConnectionTable table(3);
  Pair oldest_busy, old_idle, new_idle;
  ConnectionTable::Entry a, b, c;
  const auto t0 = Clock::now();
  table.add(a, oldest_busy.fds[0], t0);
  table.add(b, old_idle.fds[0], t0 + 1s);
  table.add(c, new_idle.fds[0], t0 + 2s);
  ASSERT_TRUE(a.busy());  // its request came in: it works for its peer now
  EXPECT_EQ(table.open(), 3u);
  EXPECT_FALSE(table.has_room());

  ASSERT_TRUE(table.evict_longest_idle());
  EXPECT_TRUE(old_idle.shut_down());
  EXPECT_FALSE(oldest_busy.shut_down());
  EXPECT_FALSE(new_idle.shut_down());
  EXPECT_EQ(table.evicting(), 1u);
  EXPECT_TRUE(table.has_room());  // the evicted one is on its way out
  // Its request, had one come meanwhile, is not served: the socket is gone.
  EXPECT_FALSE(b.busy());
  b.idle(Clock::now());
  EXPECT_FALSE(b.busy()) << "an evicted entry stays evicted";

  table.remove(b);
  EXPECT_EQ(table.evicting(), 0u);
  EXPECT_EQ(table.open(), 2u);
  table.remove(b);  // twice is harmless (the connection's end and its destructor)
  EXPECT_EQ(table.open(), 2u);

  ASSERT_TRUE(c.busy());
  EXPECT_FALSE(table.evict_longest_idle()) << "every connection is busy";
  EXPECT_FALSE(oldest_busy.shut_down());
  EXPECT_FALSE(new_idle.shut_down());

  // Idle again after its answer: it may go now.
  a.idle(t0 + 5s);
  ASSERT_TRUE(table.evict_longest_idle());
  EXPECT_TRUE(oldest_busy.shut_down());
  table.remove(a);
  table.remove(c);
  EXPECT_EQ(table.open(), 0u);
}

TEST(ConnectionTable, AConnectionThatIsClosingGoesBeforeAnyIdleOne) {
  ConnectionTable table(2);
  Pair idle, closing;
  ConnectionTable::Entry a, b;
  const auto t0 = Clock::now();
  table.add(a, idle.fds[0], t0 - 1h);
  table.add(b, closing.fds[0], t0);
  b.closing();  // answered with an error; only reading what is left
  ASSERT_TRUE(table.evict_longest_idle());
  EXPECT_TRUE(closing.shut_down());
  EXPECT_FALSE(idle.shut_down());
  table.remove(a);
  table.remove(b);
}

TEST(ConnectionTable, APeerWhoseBytesWaitUnreadIsNotIdle) {
  // A new connection's request may arrive before its lane first looks at
  // it: the connection is then the peer that spoke last, not the oldest.
  ConnectionTable table(2);
  Pair spoke, silent;
  ConnectionTable::Entry a, b;
  const auto t0 = Clock::now();
  table.add(a, spoke.fds[0], t0 - 1h);
  table.add(b, silent.fds[0], t0);
  const std::string request = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(spoke.fds[1], request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(table.evict_longest_idle());
  EXPECT_TRUE(silent.shut_down());
  EXPECT_FALSE(spoke.shut_down());
  table.remove(a);
  table.remove(b);
}

// A plain TCP client for the server tests below.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server closed `fd` within `timeout`.
bool closed_within(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) return false;
    char buffer[64 * 1024];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return n == 0 || errno == ECONNRESET;
  }
}

// Starts a server while the process's soft limit is `limit`, so that its
// cap is taken from that; the limit is restored at once.
struct SmallServer {
  SmallServer(http::Server server, rlim_t limit) {
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit lowered = saved;
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    try {
      running.emplace(std::move(server));
    } catch (...) {
      ::setrlimit(RLIMIT_NOFILE, &saved);
      throw;
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
  }
  std::optional<RunningServer> running;
};

TEST(ConnectionCapServing, ANewClientIsServedAtOnceAndTheLongestIdleMakesRoom) {
  CleanHttpEnv env;
  LogCapture log;
  TempDir dir;
  dir.write("index.html", "the page");
  // Idle connections stay until they must make room.
  http::Server server(test_config().merge("keep_alive", 600));
  server.mount("/", http::FileServer(dir.path(), {.index = true}).rank(1));
  SmallServer small(std::move(server), 200);
  const std::uint16_t port = small.running->port();
  const std::size_t cap = http::connection_cap(200);

  std::vector<int> idle;
  auto open_idle = [&] {
    idle.push_back(connect_to(port));
    ASSERT_GE(idle.back(), 0);
    std::this_thread::sleep_for(2ms);  // a clear order of arrival
  };
  for (std::size_t i = 0; i < cap; ++i) open_idle();
  // Newcomers in turn: each is answered though the server is full, and
  // each time the one that has waited longest makes room. Each newcomer
  // closes after its answer, and one more idle client fills its place.
  constexpr std::size_t ROUNDS = 5;
  for (std::size_t round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    const auto reply = testing_support::get(port, "/");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "the page");
    EXPECT_TRUE(closed_within(idle[round], 5s)) << "the longest idle is closed";
    open_idle();
  }
  std::this_thread::sleep_for(100ms);
  for (std::size_t i = ROUNDS; i < idle.size(); ++i) EXPECT_FALSE(closed_within(idle[i], 0ms)) << i;
  for (int fd : idle) ::close(fd);
}

TEST(ConnectionCapServing, BusyConnectionsAreNeverCutShortAndANewcomerWaitsForOne) {
  CleanHttpEnv env;
  LogCapture log;
  TempDir dir;
  // Larger than what the socket buffers hold: a client that does not read
  // keeps its connection busy sending.
  const std::string big(16 * 1024 * 1024, 'b');
  dir.write("big.bin", big);
  dir.write("index.html", "the page");
  http::Server server(test_config());
  server.mount("/", http::FileServer(dir.path(), {.index = true}).rank(1));
  SmallServer small(std::move(server), 64);
  const std::uint16_t port = small.running->port();
  const std::size_t cap = http::connection_cap(64);
  ASSERT_GE(cap, 2u);

  std::vector<int> busy;
  const std::string ask = "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (std::size_t i = 0; i < cap; ++i) {
    busy.push_back(connect_to(port));
    ASSERT_GE(busy.back(), 0);
    ASSERT_EQ(::send(busy.back(), ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
  }
  std::this_thread::sleep_for(300ms);  // every answer under way

  // The newcomer waits in the backlog: nothing is idle.
  const int newcomer = connect_to(port);
  ASSERT_GE(newcomer, 0);
  const std::string page = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(newcomer, page.data(), page.size(), MSG_NOSIGNAL), static_cast<ssize_t>(page.size()));
  pollfd p{newcomer, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 500), 0) << "answered while every connection was busy";

  // One busy client reads its answer to the end; its connection is then
  // idle, and makes room for the newcomer.
  std::size_t got = 0;
  std::string head_and_body;
  char buffer[256 * 1024];
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    const ssize_t n = ::recv(busy[0], buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got >= big.size()) break;  // the head is a few hundred bytes more
  }
  EXPECT_GE(got, big.size());
  std::string answer;
  while (Clock::now() < deadline) {
    const ssize_t n = ::recv(newcomer, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 200);
  EXPECT_TRUE(answer.ends_with("the page"));

  // No busy connection was cut short: each still delivers its whole answer.
  for (std::size_t i = 1; i < busy.size(); ++i) {
    SCOPED_TRACE(i);
    std::size_t total = 0;
    while (total < big.size() && Clock::now() < deadline) {
      const ssize_t n = ::recv(busy[i], buffer, sizeof buffer, 0);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    EXPECT_GE(total, big.size());
  }
  for (int fd : busy) ::close(fd);
  ::close(newcomer);
}

}  // namespace
