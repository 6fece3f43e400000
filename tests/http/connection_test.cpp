/*
 * Runs real servers over loopback and checks what clients see. Every answer, error pages included,
 * carries the security headers and the Server name. The tests also cover keep-alive and pipelined
 * requests, the keep_alive, server_name, log_level and workers settings, and a bind failure. The
 * Connections fixture clears the environment, captures the log, and serves a TempDir whose
 * index.html reads "home". A separate test checks that work sent to the runtime's blocking pool
 * destroys its captures exactly once.
 */
#include "http/server.hpp"
#include "test_support.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

namespace {

using testing_support::CleanHttpEnv;
using testing_support::send_raw;
using testing_support::get;
using testing_support::LogCapture;
using testing_support::RunningServer;
using testing_support::TempDir;
using testing_support::test_config;

class Connections : public testing::Test {
 protected:
  CleanHttpEnv env;
  LogCapture log;
  TempDir dir;

  // The index option lets "/" answer with index.html, so "home" marks a successful answer.
  RunningServer start(http::ConfigSource config = test_config()) {
    dir.write("index.html", "home");
    http::Server server(std::move(config));
    server.mount("/", http::FileServer(dir.path(), {.index = true}).rank(1));
    return RunningServer(std::move(server));
  }
};

TEST_F(Connections, EveryKindOfAnswerCarriesTheSecurityHeadersAndServerName) {
  RunningServer running = start();
  const std::string huge(40 * 1024, 'a');
  struct Case {
    std::string raw;
    unsigned status;
  };
  // The malformed cases ask for no close, yet every case expects the connection to be closed after
  // the answer. The 40 KiB header must draw 431.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200},
      {"GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + huge + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 40));
    const auto reply = send_raw(running.port(), c.raw, false, true);
    EXPECT_EQ(reply.status, c.status);
    testing_support::expect_security_headers(reply);
    EXPECT_EQ(reply.header("Server"), "tavro-http");
    EXPECT_TRUE(reply.closed_after);
    // Error pages are HTML, and their body shows the status number.
    if (c.status != 200) {
      EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_NE(reply.body.find(std::to_string(c.status)), std::string::npos);
    }
  }
  // Malformed requests ended only their own connections.
  EXPECT_EQ(get(running.port(), "/").body, "home");
}

TEST_F(Connections, KeepAliveServesSeveralRequestsAndDiscardsBodies) {
  RunningServer running = start();
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), running.port()});
  // Three requests are pipelined in one write. The first carries a 5-byte Content-Length body and
  // the second a chunked body; both must be read past, or the next request would be parsed from
  // body bytes. Only the third asks for close.
  const std::string requests =
      "GET /?a=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(requests));
  // One buffer serves all three reads, because one read may pull in bytes of the next response.
  boost::beast::flat_buffer buffer;
  for (int i = 0; i < 3; ++i) {
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket, buffer, res);
    EXPECT_EQ(res.result_int(), 200u) << i;
    EXPECT_EQ(res.body(), "home") << i;
    // keep_alive is true for answers 0 and 1 and false for the last one.
    EXPECT_EQ(res.keep_alive(), i < 2) << i;
  }
}

TEST_F(Connections, KeepAliveZeroClosesAfterEachResponse) {
  RunningServer running = start(test_config().merge("keep_alive", 0));
  const auto reply =
      send_raw(running.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, true);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("Connection"), "close");
  EXPECT_TRUE(reply.closed_after);
}

TEST_F(Connections, ServerNameIsConfigurableAndEmptyTurnsItOff) {
  {
    RunningServer running = start(test_config().merge("server_name", "custom/1"));
    EXPECT_EQ(get(running.port(), "/").header("Server"), "custom/1");
  }
  {
    // An empty name leaves the Server header out altogether.
    RunningServer running = start(test_config().merge("server_name", ""));
    EXPECT_FALSE(get(running.port(), "/").has("Server"));
  }
}

TEST_F(Connections, LaunchSummaryAndRequestLinesFollowTheLogLevel) {
  {
    RunningServer running = start();
    get(running.port(), "/");
  }
  // These lines were logged during the first block; its server is destroyed when the block ends.
  EXPECT_TRUE(log.contains("  address: 127.0.0.1"));
  EXPECT_TRUE(log.contains("  log level: normal"));
  EXPECT_TRUE(log.contains("GET / => file server "));
  const std::size_t before = log.lines().size();
  {
    RunningServer running = start(test_config().merge("log_level", "off"));
    get(running.port(), "/missing");
  }
  // With log_level off, neither the launch summary nor the 404 adds a line.
  EXPECT_EQ(log.lines().size(), before) << log.all();
  // The log level is process-wide, so it is set back to normal for the tests that follow.
  http::log::set_level(http::log::Level::normal);
}

TEST_F(Connections, AListenerThatCannotBindIsLoggedAndYieldsABindError) {
  namespace asio = boost::asio;
  asio::io_context io;
  // Port 0 lets the system pick a free port. holder keeps it bound, so the server's bind must
  // fail.
  asio::ip::tcp::acceptor holder(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t taken = holder.local_endpoint().port();

  runtime::Runtime rt(runtime::Options{.workers = 1, .blocking_threads = 1, .name = "bind"});
  auto serve = [](runtime::Runtime& rt, std::uint16_t port) -> runtime::Task<std::string> {
    http::Server server(test_config().merge("port", port));
    // prepare() succeeds because binding happens only in serve().
    http::Result<http::PreparedServer> prepared = co_await std::move(server).prepare();
    EXPECT_TRUE(prepared);
    if (!prepared) co_return "";
    bool called = false;
    auto on_bound = [&called](std::uint16_t) { called = true; };
    http::Result<http::Stopped> served = co_await std::move(*prepared).serve(rt, on_bound);
    EXPECT_FALSE(served);
    // on_bound runs only once the bind succeeds, so it must not have been called.
    EXPECT_FALSE(called);
    if (served) co_return "";
    EXPECT_EQ(served.error().kind(), http::Error::Kind::bind);
    co_return served.error().abort_message();
  };
  // block_on drives the coroutine to its end and returns the abort message it produced.
  EXPECT_EQ(runtime::Runtime::block_on(serve(rt, taken)), "aborting due to socket bind error");
  EXPECT_TRUE(log.contains("error: binding the socket to 127.0.0.1:" + std::to_string(taken) +
                           " failed"))
      << log.all();
}

// Captures with destructors survive the hop to the blocking pool intact.
TEST(BlockingWork, CapturesAreDestroyedExactlyOnce) {
  // The test owns one reference; after the runtime's threads are joined, a count of 1 shows every
  // copy was released exactly once.
  auto token = std::make_shared<int>(7);
  {
    runtime::Runtime rt(runtime::Options{.workers = 1, .blocking_threads = 1, .name = "b"});
    std::promise<int> seen;
    auto task = [](runtime::Runtime& rt, std::shared_ptr<int> token,
                   std::promise<int>& seen) -> runtime::Task<void> {
      // Named: g++ 12 destroys the captures of a lambda temporary written
      // inside a co_await expression twice, whatever the callee does.
      auto work = [token] { return *token; };
      seen.set_value(co_await rt.blocking(std::move(work)));
    };
    // The promise lets the test thread wait for the spawned task's result.
    rt.spawn(task(rt, token, seen));
    EXPECT_EQ(seen.get_future().get(), 7);
  }
  // Every copy is gone once the runtime has joined its threads; a capture
  // destroyed twice would have taken one reference too many.
  EXPECT_EQ(token.use_count(), 1);
}

// The thread that served each of `connections` fresh connections.
std::set<std::string> serving_threads(std::uint16_t port, int connections) {
  std::set<std::string> threads;
  // Each get opens a fresh connection, and the body names the thread that served it.
  for (int i = 0; i < connections; ++i) threads.insert(get(port, "/thread").body);
  return threads;
}

runtime::Task<http::Outcome> report_thread(http::Request&) {
  co_return http::Outcome::success(http::respond_html(std::string(runtime::thread_name())));
}

TEST_F(Connections, TheWorkersSettingBoundsTheThreadsThatServeConnections) {
  const struct {
    std::int64_t workers;
    std::size_t threads;  // the test runtime has two workers
  } cases[] = {{1, 1}, {2, 2}, {8, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workers);
    http::Server server(test_config().merge("workers", c.workers));
    // A route built by hand with no file server: GET /thread answers with the serving thread's
    // name.
    http::Route route;
    route.name = "thread";
    route.method = boost::beast::http::verb::get;
    route.path = "/thread";
    route.handler = report_thread;
    server.mount("/", std::move(route));
    RunningServer running(std::move(server));
    EXPECT_EQ(serving_threads(running.port(), 8).size(), c.threads);
  }
}

}  // namespace
