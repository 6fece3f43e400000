// The file servers within the process's descriptor budget: how much of it
// the open-file cache may take, what a request for an existing file gets
// when no descriptor is left, and that kept files are closed once their
// second has run out although nobody asks for them again.

#include "http/file_server.hpp"
#include "http/server.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing_support::CleanHttpEnv;
using testing_support::LogCapture;
using testing_support::RunningServer;
using testing_support::TempDir;
using testing_support::test_config;

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

TEST(OpenFileCacheBudget, ASmallShareOfTheDescriptorLimit) {
  struct Case {
    std::uint64_t limit;
    std::size_t entries;
  };
  const Case cases[] = {
      {1024, 256},  // the usual desktop: three quarters stay for everything else
      {4096, 1024},
      {20000, 1024},
      {std::numeric_limits<std::uint64_t>::max(), 1024},  // no limit at all
      {64, 16},
      {40, 10},
      {3, 0},  // too few to keep any: every request opens its file
      {0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(http::open_file_cache_capacity(c.limit), c.entries);
    EXPECT_LE(http::open_file_cache_capacity(c.limit), c.limit / 4);
  }
}

// One kept-alive connection, opened before the test takes every descriptor
// away, so that asking needs none.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  testing_support::Reply get(std::string_view target) {
    const std::string raw =
        "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(socket_, asio::buffer(raw));
    bhttp::response_parser<bhttp::string_body> parser;
    bhttp::read(socket_, buffer_, parser);
    testing_support::Reply reply;
    reply.status = parser.get().result_int();
    for (const auto& field : parser.get())
      reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    reply.body = parser.get().body();
    return reply;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// Takes every free descriptor below a lowered soft limit while it lives, and
// gives them (and the old limit) back when it goes.
class Exhaustion {
 public:
  Exhaustion() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    take();
  }
  ~Exhaustion() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // Takes what was freed since.
  void take() {
    for (;;) {
      const int fd = ::dup(STDERR_FILENO);
      if (fd < 0) break;
      held_.push_back(fd);
    }
  }
  // Runs `fn` with one descriptor to spare (reading /proc takes one).
  template <class F>
  auto with_one_free(F fn) {
    if (!held_.empty()) {
      ::close(held_.back());
      held_.pop_back();
    }
    auto result = fn();
    take();
    return result;
  }
  void give_back() {
    for (int fd : held_) ::close(fd);
    held_.clear();
  }

 private:
  struct rlimit saved_ {};
  std::vector<int> held_;
};

// Descriptors of this process open on `file`.
std::size_t open_on(const std::filesystem::path& file) {
  std::size_t n = 0;
  std::error_code ec;
  auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
  if (ec) throw std::system_error(ec, "listing /proc/self/fd");
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(it->path(), link_ec) == file) ++n;
  }
  return n;
}

TEST(OutOfDescriptors, AnExistingFileIsServedFromTheCachesDescriptorsOr503NeverA404) {
  CleanHttpEnv env;
  LogCapture log;
  TempDir dir;
  const auto kept = dir.write("kept.txt", "kept file");
  dir.write("fresh.txt", "opened with a descriptor the cache gave back");
  dir.write("later.txt", "served once descriptors are free again");
  http::Server server(test_config());
  server.mount("/", http::FileServer(dir.path(), {.index = true}).rank(1));
  RunningServer running(std::move(server));
  Client client(running.port());

  EXPECT_EQ(client.get("/kept.txt").body, "kept file");
  {
    Exhaustion none_left;
    // The cache holds kept.txt: giving it back makes room for this one.
    const auto fresh = client.get("/fresh.txt");
    EXPECT_EQ(fresh.status, 200u) << log.all();
    EXPECT_EQ(fresh.body, "opened with a descriptor the cache gave back");

    // Nothing kept once the second has run out, though nobody asked again.
    const auto sweep_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto fresh_path = dir.path() / "fresh.txt";
    const auto kept_open = [&] {
      return none_left.with_one_free([&] { return open_on(fresh_path) + open_on(kept); });
    };
    std::size_t still_open = kept_open();
    EXPECT_GT(still_open, 0u) << "the file just sent is kept for its second";
    while (still_open > 0 && std::chrono::steady_clock::now() < sweep_deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      still_open = kept_open();
    }
    EXPECT_EQ(still_open, 0u);

    // Nothing left to give back: the server is busy, the file is not missing.
    none_left.take();
    const auto busy = client.get("/later.txt");
    EXPECT_EQ(busy.status, 503u);
    EXPECT_TRUE(log.contains("warning: I/O Error: Too many open files")) << log.all();

    none_left.give_back();
    const auto later = client.get("/later.txt");
    EXPECT_EQ(later.status, 200u);
    EXPECT_EQ(later.body, "served once descriptors are free again");
  }
}

// A file rewritten in place (same file, new length) while its descriptor is
// kept is sent whole, with the length it has now.
TEST(OpenFileLength, AFileRewrittenInPlaceIsSentWithItsNewLength) {
  CleanHttpEnv env;
  LogCapture log;
  TempDir dir;
  http::Server server(test_config());
  server.mount("/", http::FileServer(dir.path(), {.index = true}).rank(1));
  dir.write("app.js", "let first = 1;\n");
  RunningServer running(std::move(server));
  Client client(running.port());
  const char* versions[] = {
      "let first = 1;\n",
      "let longer = 'than the first version, so a stale length would cut it';\n",
      "short\n",
      "",
      "same length A\n",
      "same length B\n",
  };
  for (const char* version : versions) {
    SCOPED_TRACE(version);
    // std::ofstream truncates and writes the same file: the kept descriptor
    // sees the new bytes.
    dir.write("app.js", version);
    const auto reply = client.get("/app.js");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, version);
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(std::string_view(version).size()));
  }
}

}  // namespace
