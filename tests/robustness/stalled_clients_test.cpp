// Clients that connect and then stall: silent ones, ones that stop halfway
// through a request or its body, ones that trickle a head byte by byte,
// kept-alive ones that stay idle, and ones that never read their answer.
// None of them may keep anyone else waiting, and the server must close
// them once the keep-alive timeout (TAVRO_HTTP_KEEP_ALIVE) has passed,
// however slowly they keep sending. Nor may the bodies they send pile up
// in the server's memory.

#include "proc.hpp"

#include "harness/install.hpp"
#include "harness/net.hpp"
#include "harness/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using harness::Connection;

constexpr std::size_t BIG_FILE_SIZE = 8 * 1024 * 1024;

void fill_install(const harness::TempInstall& in) {
  in.write("assets/tavro_build/index.html", "tavro index");
  in.write("assets/tavro_build/big.bin", std::string(BIG_FILE_SIZE, 'b'));
  in.write("assets/cobaltrine_build/index.html", "<head></head><body>cobaltrine</body>");
}

harness::Server start_with_keep_alive(const harness::TempInstall& in, int seconds) {
  harness::ProcessOptions options;
  options.env.emplace_back("TAVRO_HTTP_KEEP_ALIVE", std::to_string(seconds));
  return harness::start_server(in, options);
}

// Ways to stall, each leaving the connection open with the server waiting
// for the rest of a request.
struct Stall {
  const char* what;
  std::function<void(Connection&)> begin;
};

const std::vector<Stall>& stalls() {
  static const std::vector<Stall> all = {
      {"connected, nothing sent", [](Connection&) {}},
      {"half a request line", [](Connection& c) { c.send("GET /index.ht"); }},
      {"request line without headers", [](Connection& c) { c.send("GET / HTTP/1.1\r\n"); }},
      {"headers without the blank line",
       [](Connection& c) { c.send("GET / HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n"); }},
      {"a body shorter than its length",
       [](Connection& c) {
         c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n0123456789");
       }},
      {"idle after a kept-alive answer",
       [](Connection& c) {
         c.send(harness::request("GET", "/"));
         const auto r = c.read_response(30s);
         ASSERT_TRUE(r) << c.error();
         ASSERT_EQ(r->status, 200);
       }},
  };
  return all;
}

TEST(StalledClients, DoNotKeepOtherClientsWaiting) {
  harness::TempInstall in;
  fill_install(in);
  // A timeout far beyond the test's own length: every stalled connection
  // is certainly still open while the others are served.
  auto server = start_with_keep_alive(in, 600);

  const auto stalls_began = Clock::now();
  std::vector<std::pair<const char*, Connection>> stalled;
  for (const Stall& s : stalls()) {
    for (int i = 0; i < 40; ++i) {
      Connection c(server.port);
      s.begin(c);
      stalled.emplace_back(s.what, std::move(c));
    }
  }
  // Clients that ask for a large file again and again and never read: the
  // server's writes to them block once the socket buffers are full.
  for (int i = 0; i < 8; ++i) {
    Connection c(server.port);
    std::string pipeline;
    for (int k = 0; k < 4; ++k) pipeline += harness::request("GET", "/big.bin");
    c.send(pipeline);
    stalled.emplace_back("never reads its answers", std::move(c));
  }

  // A normal client, on fresh connections and on one kept-alive connection.
  for (int i = 0; i < 10; ++i) {
    const harness::Response r = harness::get(server.port, i % 2 ? "/" : "/cobaltrine");
    EXPECT_EQ(r.status, 200);
  }
  Connection kept(server.port);
  for (int i = 0; i < 10; ++i) {
    kept.send(harness::request("GET", "/big.bin"));
    const auto r = kept.read_response(60s);
    ASSERT_TRUE(r) << kept.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), BIG_FILE_SIZE);
  }

  // Past the built-in keep-alive timeout, so an ignored setting shows too.
  std::this_thread::sleep_until(stalls_began + 7s);
  // Closed at any moment before now shows on the first look, so no wait is
  // needed here.
  for (auto& [what, c] : stalled) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(c.wait_closed(0ms)) << "a stalled connection was closed before its timeout";
  }
  EXPECT_TRUE(server.process->running()) << server.process->transcript();
}

TEST(StalledClients, AreClosedOnceTheKeepAliveTimeoutHasPassed) {
  constexpr int TIMEOUT_SECONDS = 2;
  // Generous: the machine may be loaded, and closing late is what counts.
  constexpr auto SLACK = 20s;
  harness::TempInstall in;
  fill_install(in);
  auto server = start_with_keep_alive(in, TIMEOUT_SECONDS);
  const pid_t pid = server.process->pid();
  const std::size_t sockets_before = robustness::settled_sockets(pid);
  const std::string fds_listed_before = robustness::describe_fds(pid);

  struct Open {
    const char* what;
    std::unique_ptr<Connection> connection;
    Clock::time_point since;
  };
  std::vector<Open> open;
  for (const Stall& s : stalls()) {
    for (int i = 0; i < 10; ++i) {
      auto c = std::make_unique<Connection>(server.port);
      s.begin(*c);
      // The server's clock started no later than this (for the kept-alive
      // case, when it sent the answer just read).
      open.push_back({s.what, std::move(c), Clock::now()});
    }
  }

  // Trickling clients send one more byte of a head that never ends, well
  // inside the timeout each time: a timeout that restarts with every byte
  // would keep them open for as long as they care to send.
  struct Trickle {
    std::unique_ptr<Connection> connection;
    Clock::time_point since;
    std::optional<Clock::duration> closed_after;
  };
  std::vector<Trickle> trickles(4);
  for (Trickle& t : trickles) {
    t.connection = std::make_unique<Connection>(server.port);
    t.since = Clock::now();
    t.connection->send("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  }
  const auto trickle_until = Clock::now() + TIMEOUT_SECONDS * 1s + SLACK;
  while (Clock::now() < trickle_until &&
         std::any_of(trickles.begin(), trickles.end(), [](const Trickle& t) { return !t.closed_after; })) {
    for (Trickle& t : trickles) {
      if (t.closed_after) continue;
      t.connection->send("a");
      if (t.connection->wait_closed(50ms)) t.closed_after = Clock::now() - t.since;
    }
    std::this_thread::sleep_for(200ms);
  }
  for (const Trickle& t : trickles) {
    ASSERT_TRUE(t.closed_after) << "a client that trickles its head is never closed";
    EXPECT_GE(*t.closed_after, 1s) << "closed before the timeout";
  }

  for (Open& o : open) {
    SCOPED_TRACE(o.what);
    const auto deadline = o.since + TIMEOUT_SECONDS * 1s + SLACK;
    const auto left = std::max(Clock::duration(1ms), deadline - Clock::now());
    ASSERT_TRUE(o.connection->wait_closed(std::chrono::duration_cast<std::chrono::milliseconds>(left)))
        << "still open long after the timeout";
    EXPECT_GE(Clock::now() - o.since, 1s) << "closed before the timeout";
  }

  // Timed-out connections leave no socket behind (the web view may hold
  // one or two of its own), and serving goes on.
  open.clear();
  trickles.clear();
  const std::size_t sockets_after = robustness::wait_sockets_at_most(pid, sockets_before + 2, 30s);
  EXPECT_LE(sockets_after, sockets_before + 2) << "before:" << fds_listed_before
                                       << "\nafter:" << robustness::describe_fds(pid);
  const harness::Response r = harness::get(server.port, "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "tavro index");
}

TEST(StalledClients, BodiesThatStopShortOfTheirLengthDoNotPileUpInMemory) {
  // Each client sends most of a body just under the server's limit for
  // bodies, then waits; a server that kept bodies would hold all of them.
  constexpr int CLIENTS = 300;
  constexpr std::size_t DECLARED = 1000 * 1000;
  constexpr std::size_t SENT = 900 * 1000;
  // A few MiB for the connections themselves and the allocator's moods;
  // the bodies alone are 250 MiB.
  constexpr std::uint64_t ALLOWED_GROWTH_KIB = 12 * 1024;
  harness::TempInstall in;
  fill_install(in);
  auto server = start_with_keep_alive(in, 600);
  const pid_t pid = server.process->pid();
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                           std::to_string(DECLARED) + "\r\n\r\n";
  const std::string body(SENT, 'p');

  // Bytes sent are in the server only once it has read them off its
  // sockets; before that the kernel holds them.
  auto wait_all_read = [&] {
    const auto until = Clock::now() + 60s;
    while (robustness::unread_by_server(server.port) > 0 && Clock::now() < until)
      std::this_thread::sleep_for(100ms);
    return robustness::unread_by_server(server.port);
  };
  auto stall_clients = [&](int n) {
    std::vector<Connection> clients;
    for (int i = 0; i < n; ++i) {
      clients.emplace_back(server.port);
      clients.back().send(head);
      clients.back().send(body);
    }
    EXPECT_EQ(wait_all_read(), 0u) << "the server stopped reading bodies";
    return clients;
  };

  // A first round lets the server's threads and allocator reach the state
  // that such clients bring it to, and the window settle.
  std::vector<Connection> warm = stall_clients(20);
  robustness::settled_sockets(pid);
  warm.clear();
  std::this_thread::sleep_for(1s);
  const std::uint64_t before = robustness::rss_kib(pid);

  std::vector<Connection> clients = stall_clients(CLIENTS);
  const std::uint64_t during = robustness::rss_kib(pid);
  EXPECT_LE(during, before + ALLOWED_GROWTH_KIB)
      << CLIENTS << " clients with " << SENT << " body bytes each raised the server's memory from "
      << before / 1024 << " to " << during / 1024 << " MiB";

  // They are all still open and waiting, and others are served meanwhile.
  std::size_t open = 0;
  for (const auto& s : robustness::tcp_sockets())
    open += s.local_port == server.port && s.state == robustness::TCP_ESTABLISHED;
  EXPECT_GE(open, static_cast<std::size_t>(CLIENTS));
  const harness::Response r = harness::get(server.port, "/");
  EXPECT_EQ(r.status, 200);
  // The rest of a body finishes its request like any other.
  clients.front().send(std::string(DECLARED - SENT, 'p'));
  const auto answer = clients.front().read_response(30s);
  ASSERT_TRUE(answer) << clients.front().error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "tavro index");
}

}  // namespace
