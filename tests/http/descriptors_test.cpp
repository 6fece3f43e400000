// The file servers within the process's descriptor budget: how much of it
// the open-file cache may take, what a request for an existing file gets
// when no descriptor is left, that kept files are closed once their
// second has run out although nobody asks for them again, and that a client
// that connects while none is left is taken as soon as one is (at once
// when the cache holds the last ones, which it gives back for it).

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

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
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
  // Gives `n` of the held descriptors back to the process.
  void release(std::size_t n) {
    for (; n > 0 && !held_.empty(); --n) {
      ::close(held_.back());
      held_.pop_back();
    }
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

// A client whose socket is made while descriptors are free and that
// connects later, when none may be left: connecting takes no descriptor of
// the process, and the server must accept it once it can.
class LateClient {
 public:
  using Clock = std::chrono::steady_clock;

  LateClient() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::system_error(errno, std::system_category(), "socket");
  }
  ~LateClient() { ::close(fd_); }
  LateClient(const LateClient&) = delete;
  LateClient& operator=(const LateClient&) = delete;

  // Connects (into the listener's backlog, which needs no accept) and sends
  // one request that closes the connection after its answer; whether both
  // worked.
  bool ask(std::uint16_t port, std::string_view target) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      error_ = std::string("connect: ") + std::strerror(errno);
      return false;
    }
    connected_at_ = Clock::now();
    const std::string raw = "GET " + std::string(target) +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(raw.size())) {
      error_ = std::string("send: ") + std::strerror(errno);
      return false;
    }
    return true;
  }

  // Whether any byte of an answer (or the connection's end) arrives within
  // `wait`.
  bool hears_within(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }

  // The whole answer, read until the server closes, or nothing when none
  // comes by `deadline` or the connection fails before a status line.
  std::optional<testing_support::Reply> answer(Clock::time_point deadline) {
    std::string raw;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        error_ = "no answer in time; got " + std::to_string(raw.size()) + " bytes";
        return std::nullopt;
      }
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = std::string("recv: ") + std::strerror(errno) + " after " +
                 std::to_string(raw.size()) + " bytes";
        return std::nullopt;
      }
      if (n == 0) break;
      raw.append(chunk, static_cast<std::size_t>(n));
    }
    answered_at_ = Clock::now();
    const auto head_end = raw.find("\r\n\r\n");
    if (!raw.starts_with("HTTP/1.1 ") || raw.size() < 12 || head_end == std::string::npos) {
      error_ = "closed without an answer: \"" + raw.substr(0, 200) + "\"";
      return std::nullopt;
    }
    testing_support::Reply reply;
    reply.status = static_cast<unsigned>(std::stoul(raw.substr(9, 3)));
    reply.body = raw.substr(head_end + 4);
    reply.closed_after = true;
    return reply;
  }

  Clock::time_point connected_at() const { return connected_at_; }
  Clock::time_point answered_at() const { return answered_at_; }
  const std::string& error() const { return error_; }

 private:
  int fd_;
  Clock::time_point connected_at_{};
  Clock::time_point answered_at_{};
  std::string error_;
};

// No descriptor left anywhere in the process: a client that connects then
// waits in the listener's backlog, and is answered once descriptors are
// given back. The server never stops accepting for want of them.
TEST(OutOfDescriptors, AClientThatConnectsWhileNoneAreLeftIsServedOnceTheyAreFree) {
  CleanHttpEnv env;
  LogCapture log;
  TempDir dir;
  dir.write("late.txt", "served after the wait");
  dir.write("next.txt", "and the next client too");
  http::Server server(test_config());
  server.mount("/", http::FileServer(dir.path(), {.index = true}).rank(1));
  RunningServer running(std::move(server));
  LateClient late;
  {
    Exhaustion none_left;
    ASSERT_TRUE(late.ask(running.port(), "/late.txt")) << late.error();
    // Accepting fails again and again meanwhile: with nothing to give back,
    // nobody can answer.
    EXPECT_FALSE(late.hears_within(std::chrono::milliseconds(500)))
        << "the server answered or dropped the connection while no descriptor was free\n"
        << log.all();
  }
  // Generous: a hang or a server that stopped accepting never answers.
  const auto reply = late.answer(LateClient::Clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(reply) << late.error() << "\n" << log.all();
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->body, "served after the wait");

  LateClient next;
  ASSERT_TRUE(next.ask(running.port(), "/next.txt")) << next.error() << "\n" << log.all();
  const auto next_reply = next.answer(LateClient::Clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(next_reply) << next.error() << "\n" << log.all();
  EXPECT_EQ(next_reply->body, "and the next client too");
}

// The last free descriptors are held by the open-file cache when a client
// connects: the server gives the cache's files back to take the connection
// at once, instead of leaving the client to wait until the cache's files
// have had their second and the sweeper closes them.
TEST(OutOfDescriptors, AClientThatConnectsWhileTheCacheHoldsTheLastOnesIsServedAtOnce) {
  CleanHttpEnv env;
  LogCapture log;
  TempDir dir;
  // Enough for the cache to hold and for the late client's accept and its
  // file; all far below what the cache may keep.
  constexpr std::size_t CACHED = 6;
  constexpr int ROUNDS = 5;
  for (int round = 0; round < ROUNDS; ++round)
    for (std::size_t i = 0; i < CACHED; ++i)
      dir.write("r" + std::to_string(round) + "-" + std::to_string(i) + ".txt",
                "file " + std::to_string(i) + " of round " + std::to_string(round));
  dir.write("late.txt", "served at once");

  // The cache trusts what it keeps for a second, so nothing it keeps can
  // be swept before that second has run out: an answer before then shows
  // that the server gave the files back itself. A round whose setup took
  // too long for that to be told (a loaded machine) is tried again.
  const auto trusted_for = std::chrono::seconds(1);
  const auto setup_at_most = std::chrono::milliseconds(400);
  bool decided = false;
  for (int round = 0; round < ROUNDS && !decided; ++round) {
    SCOPED_TRACE(round);
    // A server of its own each round, whose cache holds only this round's
    // files: none of them can be swept meanwhile and free a descriptor.
    http::Server server(test_config());
    server.mount("/", http::FileServer(dir.path(), {.index = true}).rank(1));
    RunningServer running(std::move(server));
    // Accepted while descriptors are free: answered once, so that the
    // server's end is open before the test takes them away.
    Client filler(running.port());
    ASSERT_EQ(filler.get("/absent.txt").status, 404u);
    LateClient late;
    Exhaustion none_left;
    // A few free descriptors, which the cache then holds open: each file is
    // opened once and kept after it has been sent.
    none_left.release(CACHED);
    const auto first_kept_after = LateClient::Clock::now();
    for (std::size_t i = 0; i < CACHED; ++i) {
      const std::string name = "r" + std::to_string(round) + "-" + std::to_string(i) + ".txt";
      const auto reply = filler.get("/" + name);
      ASSERT_EQ(reply.status, 200u) << name << "\n" << log.all();
    }
    // Any the cache did not keep are the test's again: none is free now,
    // and the cache holds the ones the server had.
    none_left.take();
    const std::size_t kept = none_left.with_one_free([&] {
      std::size_t n = 0;
      for (std::size_t i = 0; i < CACHED; ++i)
        n += open_on(dir.path() / ("r" + std::to_string(round) + "-" + std::to_string(i) + ".txt"));
      return n;
    });
    // Another program that connects to this port meanwhile makes the
    // server give the files back before the test's client comes.
    if (kept < 2) {
      std::printf("round %d: the cache holds %zu of the files, trying again\n", round, kept);
      continue;
    }

    ASSERT_TRUE(late.ask(running.port(), "/late.txt")) << late.error();
    const auto setup = std::chrono::duration_cast<std::chrono::milliseconds>(
        late.connected_at() - first_kept_after);
    if (setup > setup_at_most) {
      std::printf("round %d: setup took %lld ms, trying again\n", round,
                  static_cast<long long>(setup.count()));
      continue;
    }
    decided = true;
    // Generous, to tell a slow answer from none in the failure message.
    const auto reply = late.answer(LateClient::Clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(reply) << late.error() << "\n" << log.all();
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->body, "served at once");
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        late.answered_at() - late.connected_at());
    EXPECT_LT(late.answered_at() - first_kept_after, trusted_for)
        << "answered " << waited.count()
        << " ms after connecting: only once the cache's files were swept";
    // The room came from the cache, not from the client that was only
    // waiting for its next request: it is still served.
    none_left.give_back();
    try {
      EXPECT_EQ(filler.get("/late.txt").status, 200u);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the kept-alive client was closed to make room: " << e.what();
    }
  }
  EXPECT_TRUE(decided) << "no round was set up quickly enough to tell";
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
