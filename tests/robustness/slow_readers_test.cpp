// Readers that take a large file slowly: one that keeps taking it, however
// long the whole answer lasts, must receive every byte; one that stops
// taking it altogether must not hold its connection for ever.

#include "proc.hpp"

#include "harness/install.hpp"
#include "harness/net.hpp"
#include "harness/process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The server gives a response up after 30 s without progress. At the
// reader's pace this file takes clearly longer than that to send, even
// counting what the socket buffers hold when the server writes its last
// bytes (a few MiB on loopback).
constexpr std::size_t FILE_SIZE = 44 * 1024 * 1024;
constexpr std::size_t BYTES_PER_SECOND = 1024 * 1024;
constexpr auto SERVER_SEND_TIMEOUT = 30s;

// A client socket with a small receive buffer, so that the server's pace is
// the reader's pace and not that of a buffer that swallows the file.
class SlowReader {
 public:
  explicit SlowReader(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    const int small = 64 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, harness::LOOPBACK, &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    local_port_ = ntohs(local.sin_port);
  }
  ~SlowReader() { ::close(fd_); }
  SlowReader(const SlowReader&) = delete;
  SlowReader& operator=(const SlowReader&) = delete;

  std::uint16_t local_port() const { return local_port_; }

  void send(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // Reads at most `limit` bytes, waiting up to `timeout` for the first;
  // nullopt at the end of the stream (or a reset), 0 on timeout.
  std::optional<std::size_t> read(std::size_t limit, std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return 0;
    char buf[64 * 1024];
    const ssize_t n = ::recv(fd_, buf, std::min(limit, sizeof buf), 0);
    if (n <= 0) return std::nullopt;
    received_.append(buf, static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }

  std::string& received() { return received_; }

 private:
  int fd_ = -1;
  std::uint16_t local_port_ = 0;
  std::string received_;
};

struct SlowReaders : ::testing::Test {
  void SetUp() override {
    install.write("assets/tavro_build/index.html", "tavro index");
    std::string file(FILE_SIZE, '\0');
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    expected = file;
    install.write("assets/tavro_build/big.bin", file);
    server = harness::start_server(install);
  }

  harness::TempInstall install;
  std::string expected;
  harness::Server server;
};

std::string request_big() { return harness::request("GET", "/big.bin", "Connection: close\r\n"); }

TEST_F(SlowReaders, ASteadyReaderGetsTheWholeFileThoughItTakesLongerThanTheSendTimeout) {
  SlowReader reader(server.port);
  reader.send(request_big());
  const auto began = Clock::now();
  // Bounded far beyond the paced time, for a loaded machine.
  const auto give_up = began + 4 * (FILE_SIZE / BYTES_PER_SECOND) * 1s;
  bool ended = false;
  std::size_t taken = 0;
  while (!ended && Clock::now() < give_up) {
    // Never ahead of the pace: sleep until the bytes taken so far are due.
    const auto due = began + std::chrono::milliseconds(taken * 1000 / BYTES_PER_SECOND);
    std::this_thread::sleep_until(due);
    const auto n = reader.read(16 * 1024, 5s);
    if (!n) ended = true;
    else taken += *n;
  }
  const auto took = Clock::now() - began;
  std::string& got = reader.received();
  const std::size_t head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << got.substr(0, 200);
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK") << got.substr(0, 200);
  EXPECT_NE(got.find("Content-Length: " + std::to_string(FILE_SIZE)), std::string::npos);
  const std::size_t body = got.size() - head_end - 4;
  EXPECT_TRUE(ended) << "still open after " << body << " bytes";
  EXPECT_EQ(body, FILE_SIZE) << "cut after "
                             << std::chrono::duration_cast<std::chrono::seconds>(took).count()
                             << " s";
  EXPECT_TRUE(got.compare(head_end + 4, std::string::npos, expected) == 0)
      << "the body is not the file";
  EXPECT_GT(took, SERVER_SEND_TIMEOUT) << "too fast to show anything";
  EXPECT_TRUE(server.process->running()) << server.process->transcript();
}

TEST_F(SlowReaders, AReaderThatStopsIsClosedOnceNothingMovedForTheSendTimeout) {
  SlowReader reader(server.port);
  reader.send(request_big());
  // Take the first MiB, then nothing more.
  std::size_t taken = 0;
  const auto taking_until = Clock::now() + 60s;
  while (taken < 1024 * 1024 && Clock::now() < taking_until) {
    const auto n = reader.read(64 * 1024, 5s);
    ASSERT_TRUE(n) << "closed early";
    taken += *n;
  }
  const auto stopped = Clock::now();

  // The server's end leaves the established state when the server closes
  // it, though its last bytes still wait in the socket for a reader.
  const auto give_up = stopped + SERVER_SEND_TIMEOUT + 60s;
  std::optional<Clock::duration> closed_after;
  while (Clock::now() < give_up) {
    const auto end = robustness::server_end(server.port, reader.local_port());
    if (!end || end->state != robustness::TCP_ESTABLISHED) {
      closed_after = Clock::now() - stopped;
      break;
    }
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(closed_after) << "a reader that stopped is still served long after the timeout";
  EXPECT_GE(*closed_after, SERVER_SEND_TIMEOUT - 2s) << "closed before the timeout";

  // What the kernel still had for it arrives, then the end: never the
  // whole file.
  const auto draining_until = Clock::now() + 60s;
  std::optional<std::size_t> n = 0;
  while (n && Clock::now() < draining_until) n = reader.read(64 * 1024, 5s);
  EXPECT_FALSE(n) << "the connection did not end";
  EXPECT_LT(reader.received().size(), FILE_SIZE);

  const harness::Response r = harness::get(server.port, "/");
  EXPECT_EQ(r.status, 200);
}

}  // namespace
