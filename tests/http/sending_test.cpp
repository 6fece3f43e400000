// File bodies as a client receives them: exact bytes for every size, in
// order over one kept-alive connection, and a server that survives peers
// that leave in the middle of a body.

#include "http/server.hpp"
#include "test_support.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <random>
#include <vector>
#include <thread>

namespace {

using testing_support::CleanHttpEnv;
using testing_support::get;
using testing_support::LogCapture;
using testing_support::RunningServer;
using testing_support::TempDir;
using testing_support::test_config;

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// Hands over an outcome made beforehand; it takes `outcome` over. A raw
// pointer, since g++ 12 may destroy a coroutine's by-value parameters twice.
runtime::Task<http::Outcome> ready(http::Outcome* outcome) {
  const std::unique_ptr<http::Outcome> owned(outcome);
  co_return std::move(*owned);
}

class Sending : public testing::Test {
 protected:
  CleanHttpEnv env;
  LogCapture log;
  TempDir dir;

  RunningServer start() {
    http::Server server(test_config());
    server.mount("/", http::FileServer(dir.path(), {.index = true}).rank(1));
    return RunningServer(std::move(server));
  }
};

TEST_F(Sending, PipelinedRequestsGetEveryFileWholeAndInOrder) {
  // Larger than the socket buffers, so the server has to wait for the
  // client to read while the body is under way.
  const std::string big = random_bytes(24 * 1024 * 1024, 1);
  const std::string small = random_bytes(1500, 2);
  dir.write("empty.txt", "");
  dir.write("small.js", small);
  dir.write("big.bin", big);
  dir.write("docs/index.html", "docs index");
  RunningServer running = start();

  struct Case {
    const char* method;
    const char* target;
    const std::string* body;  // null: `text`
    const char* text;
    const char* type;
  };
  const Case cases[] = {
      {"GET", "/big.bin", &big, "", ""},
      {"GET", "/empty.txt", nullptr, "", "text/plain; charset=utf-8"},
      {"HEAD", "/big.bin", &big, "", ""},
      {"GET", "/small.js", &small, "", "text/javascript"},
      {"GET", "/docs", nullptr, "docs index", "text/html; charset=utf-8"},
      {"GET", "/big.bin", &big, "", ""},
  };
  std::string requests;
  for (const Case& c : cases)
    requests += std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n";

  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), running.port()});
  asio::write(socket, asio::buffer(requests));
  // Let the server fill the connection before anything is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  boost::beast::flat_buffer buffer;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const bool head = std::string_view(c.method) == "HEAD";
    const std::string& expected = c.body ? *c.body : std::string(c.text);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.skip(head);
    parser.body_limit(64 * 1024 * 1024);
    bhttp::read(socket, buffer, parser);
    const auto& res = parser.get();
    ASSERT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res[bhttp::field::content_length], std::to_string(expected.size()));
    EXPECT_EQ(res[bhttp::field::content_type], c.type);
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
    if (head) {
      EXPECT_TRUE(res.body().empty());
    } else {
      // Compared by size first: a mismatch in 24 MiB should not print it.
      ASSERT_EQ(res.body().size(), expected.size());
      EXPECT_TRUE(res.body() == expected);
    }
  }
}

TEST_F(Sending, PeersThatLeaveDuringABodyDoNotHurtTheServer) {
  dir.write("index.html", "home");
  dir.write("big.bin", random_bytes(32 * 1024 * 1024, 3));
  RunningServer running = start();

  for (int i = 0; i < 8; ++i) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), running.port()});
    asio::write(socket, asio::buffer(std::string("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")));
    char some[4096];
    asio::read(socket, asio::buffer(some));
    if (i % 2 == 1) socket.set_option(asio::socket_base::linger(true, 0));  // reset, not close
    socket.close();
  }
  // Writing to a peer that has gone must end that connection only, not the
  // process; the other connections are served as before.
  const auto reply = get(running.port(), "/");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "home");
}

TEST_F(Sending, APipeInTheFolderIsPassedOnWithoutWaitingForAWriter) {
  dir.write("index.html", "home");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.js").c_str(), 0644), 0);
  RunningServer running = start();
  // Opening a pipe for reading would wait for a writer that never comes.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(get(running.port(), "/pipe.js").status, 404u);
  EXPECT_EQ(get(running.port(), "/").body, "home");
}

// Handlers leave framing to the server: a body sent without a length, or
// with a wrong one, or with a coding that does not match the bytes, is
// answered with its true length, so that a kept-alive client reads each
// answer whole and the next one after it.
TEST_F(Sending, EveryTextAnswerIsFramedWithItsTrueLengthOnAKeptAliveConnection) {
  struct Case {
    const char* path;
    std::function<void(http::StringResponse&)> spoil;
  };
  const Case cases[] = {
      {"/no-length", [](http::StringResponse&) {}},
      {"/wrong-length", [](http::StringResponse& m) { m.set(bhttp::field::content_length, "3"); }},
      {"/chunked", [](http::StringResponse& m) { m.set(bhttp::field::transfer_encoding, "chunked"); }},
      {"/empty",
       [](http::StringResponse& m) {
         m.body().clear();
         m.set(bhttp::field::content_length, "99");
       }},
  };
  http::Server server(test_config());
  std::vector<http::Route> routes;
  for (const Case& c : cases) {
    http::Route r;
    r.name = c.path;
    r.path = c.path;
    r.handler = [spoil = c.spoil, path = std::string(c.path)](http::Request&) {
      http::StringResponse m{bhttp::status::ok, 11};
      m.body() = "body of " + path;
      spoil(m);
      return ready(new http::Outcome(http::Outcome::success(http::Response(std::move(m)))));
    };
    routes.push_back(std::move(r));
  }
  server.mount("/", std::move(routes));
  RunningServer running(std::move(server));

  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), running.port()});
  // A reply without a length would leave this client waiting for the end of
  // the connection: give up after a bounded wait instead of hanging.
  const timeval timeout{30, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  boost::beast::flat_buffer buffer;
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      const std::string request =
          fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", c.path);
      asio::write(socket, asio::buffer(request));
      bhttp::response_parser<bhttp::string_body> parser;
      boost::system::error_code ec;
      bhttp::read(socket, buffer, parser, ec);
      ASSERT_FALSE(ec) << ec.message();
      const auto& res = parser.get();
      const std::string expected =
          std::string_view(c.path) == "/empty" ? "" : "body of " + std::string(c.path);
      EXPECT_EQ(res.body(), expected);
      EXPECT_EQ(res[bhttp::field::content_length], std::to_string(expected.size()));
      EXPECT_EQ(res.count(bhttp::field::content_length), 1u);
      EXPECT_EQ(res.count(bhttp::field::transfer_encoding), 0u);
      EXPECT_TRUE(res.keep_alive());
    }
  }
}

}  // namespace
