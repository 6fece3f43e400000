// The launcher under sustained load: 256 kept-alive connections asking for
// the sample apps' pages, assets, rewritten start pages and missing files
// for ten seconds. Every request must get its proper answer, no connection
// may fail, and once the clients are gone the process must be back to the
// descriptors and (near) the memory it had before.
//
// TAVRO_LOAD_SECONDS changes the duration for a longer run by hand.

#include "proc.hpp"

#include "harness/install.hpp"
#include "harness/net.hpp"
#include "harness/process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t CONNECTIONS = 256;
constexpr std::uint64_t MAX_REQUESTS = 20'000'000;  // a bound should the server be very fast
constexpr auto GRACE = 30s;  // for answers still in flight when the time is up

struct Target {
  std::string path;
  int status;
  std::size_t body_size = 0;  // learnt from one request before the load
};

std::chrono::seconds load_duration() {
  if (const char* s = std::getenv("TAVRO_LOAD_SECONDS")) {
    const long n = std::strtol(s, nullptr, 10);
    if (n > 0 && n <= 600) return std::chrono::seconds(n);
  }
  return 10s;
}

// The processors this test may run on (a CI runner may pin it to fewer
// than the machine has).
std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// The bundled sample apps, plus assets of the size real apps ship.
void fill_install(const harness::TempInstall& in) {
  fs::copy(TAVRO_SAMPLE_ASSETS, in.path() / "assets",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  std::string js;
  while (js.size() < 200 * 1024) js += "console.log('tavro sample bundle line');\n";
  in.write("assets/tavro_build/static/js/main.js", js);
  in.write("assets/micropython_build/static/css/site.css", std::string(8 * 1024, 'c'));
  in.write("assets/scratch_build/static/media/sprite.svg", "<svg></svg>");
  in.write("assets/tavro_build/.env", "hidden");
}

struct Tally {
  std::uint64_t responses = 0;
  std::uint64_t socket_errors = 0;
  std::uint64_t unexpected = 0;
  std::vector<std::string> problems;  // the first few, for the failure message

  void note(std::uint64_t& counter, std::string what) {
    ++counter;
    if (problems.size() < 10) problems.push_back(std::move(what));
  }
};

// One client connection: it asks for the targets in turn, one request at a
// time, on the same connection throughout.
struct Client {
  int fd = -1;
  std::size_t next = 0;
  std::size_t current = 0;
  std::string out;       // request bytes not yet sent
  std::string in;        // response bytes read so far
  bool busy = false;     // a request is out
  bool dead = false;
};

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, harness::LOOPBACK, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

std::size_t content_length(std::string_view head, bool& found) {
  found = false;
  std::size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    const std::string_view line = head.substr(pos, head.find("\r\n", pos) - pos);
    constexpr std::string_view name = "content-length:";
    if (line.size() > name.size() &&
        std::equal(name.begin(), name.end(), line.begin(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
      found = true;
      return std::strtoull(std::string(line.substr(name.size())).c_str(), nullptr, 10);
    }
  }
  return 0;
}

class LoadWorker {
 public:
  LoadWorker(std::uint16_t port, std::size_t connections, const std::vector<Target>& targets,
             std::size_t offset)
      : port_(port), targets_(targets), clients_(connections) {
    for (std::size_t i = 0; i < clients_.size(); ++i) clients_[i].next = (offset + i) % targets.size();
  }

  // Connects every client; a refused one counts as a socket error.
  void connect_all() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (Client& c : clients_) {
      c.fd = connect_to(port_);
      if (c.fd < 0) {
        tally.note(tally.socket_errors, std::string("connect: ") + std::strerror(errno));
        c.dead = true;
        continue;
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = &c;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
    }
  }

  void run(Clock::time_point until, std::atomic<std::uint64_t>& issued) {
    for (Client& c : clients_) {
      if (!c.dead) start_request(c, issued);
    }
    const auto give_up = until + GRACE;
    epoll_event events[64];
    for (;;) {
      const auto now = Clock::now();
      stopping_ = now >= until;
      if (stopping_ && std::none_of(clients_.begin(), clients_.end(),
                                    [](const Client& c) { return c.busy && !c.dead; }))
        break;
      if (now >= give_up) break;
      const int n = ::epoll_wait(epoll_, events, 64, 100);
      for (int i = 0; i < n; ++i) {
        Client& c = *static_cast<Client*>(events[i].data.ptr);
        if (c.dead) continue;
        if (events[i].events & EPOLLOUT) flush(c);
        if (!c.dead && (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP))) on_readable(c, issued);
      }
    }
    for (Client& c : clients_) {
      if (c.busy && !c.dead)
        tally.note(tally.socket_errors, "no answer to " + targets_[c.current].path + " in time");
    }
  }

  // Closes every connection.
  void close_all() {
    for (Client& c : clients_) {
      if (c.fd >= 0) ::close(c.fd);
      c.fd = -1;
    }
    if (epoll_ >= 0) ::close(epoll_);
    epoll_ = -1;
  }

  ~LoadWorker() { close_all(); }

  Tally tally;

 private:
  void fail(Client& c, std::string what) {
    tally.note(tally.socket_errors, std::move(what));
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    c.dead = true;
  }

  void start_request(Client& c, std::atomic<std::uint64_t>& issued) {
    if (stopping_ || issued.fetch_add(1, std::memory_order_relaxed) >= MAX_REQUESTS) {
      c.busy = false;
      return;
    }
    c.current = c.next;
    c.next = (c.next + 1) % targets_.size();
    c.out = "GET " + targets_[c.current].path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    c.in.clear();
    c.busy = true;
    flush(c);
  }

  void flush(Client& c) {
    while (!c.out.empty()) {
      const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        c.out.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      fail(c, std::string("send: ") + std::strerror(errno));
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | (c.out.empty() ? 0u : static_cast<unsigned>(EPOLLOUT));
    ev.data.ptr = &c;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  void on_readable(Client& c, std::atomic<std::uint64_t>& issued) {
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      fail(c, n == 0 ? "server closed the connection" : std::string("recv: ") + std::strerror(errno));
      return;
    }
    if (!c.busy) {
      fail(c, "bytes arrived with no request out");
      return;
    }
    const std::size_t head_end = c.in.find("\r\n\r\n");
    if (head_end == std::string::npos) return;
    const std::string_view head(c.in.data(), head_end + 2);
    bool has_length = false;
    const std::size_t length = content_length(head, has_length);
    if (!has_length) {
      fail(c, "an answer without Content-Length: " + std::string(head.substr(0, 200)));
      return;
    }
    const std::size_t total = head_end + 4 + length;
    if (c.in.size() < total) return;
    if (c.in.size() > total) {
      fail(c, "more bytes than one answer");
      return;
    }
    const Target& t = targets_[c.current];
    const int status = head.size() > 12 ? std::atoi(std::string(head.substr(9, 3)).c_str()) : 0;
    ++tally.responses;
    if (status != t.status || length != t.body_size) {
      tally.note(tally.unexpected, t.path + ": " + std::to_string(status) + " with " +
                                       std::to_string(length) + " bytes, expected " +
                                       std::to_string(t.status) + " with " +
                                       std::to_string(t.body_size));
    }
    start_request(c, issued);
  }

  std::uint16_t port_;
  const std::vector<Target>& targets_;
  std::vector<Client> clients_;
  int epoll_ = -1;
  bool stopping_ = false;
};

TEST(Load, ManyKeptAliveConnectionsAreAllServedAndLeaveNothingBehind) {
  harness::TempInstall in;
  fill_install(in);
  auto server = harness::start_server(in);
  const pid_t pid = server.process->pid();

  std::vector<Target> targets = {
      {"/", 200},
      {"/index.html", 200},
      {"/scripting", 200},
      {"/scratch", 200},
      {"/cobaltrine", 200},
      {"/vexarunes", 200},
      {"/static/media/back@2x.1f99fb66.png", 200},
      {"/static/js/main.js", 200},
      {"/static/css/site.css", 200},
      {"/static/media/sprite.svg?v=2", 200},
      {"/missing.txt", 404},
      {"/.env", 404},
  };
  for (Target& t : targets) {
    const harness::Response r = harness::get(server.port, t.path);
    ASSERT_EQ(r.status, t.status) << t.path << "\n" << server.process->transcript();
    t.body_size = r.body.size();
  }

  const std::size_t sockets_before = robustness::settled_sockets(pid);
  const std::size_t fds_before = robustness::open_fds(pid);
  const std::uint64_t rss_before = robustness::rss_kib(pid);

  const std::size_t threads = std::clamp<std::size_t>(usable_cpus() / 2, 1, 4);
  std::vector<std::unique_ptr<LoadWorker>> workers;
  for (std::size_t i = 0; i < threads; ++i) {
    const std::size_t share = CONNECTIONS / threads + (i < CONNECTIONS % threads ? 1 : 0);
    workers.push_back(std::make_unique<LoadWorker>(server.port, share, targets, i * 7));
  }
  for (auto& w : workers) w->connect_all();

  // Every connection is open before the clock starts, so all 256 are
  // served side by side rather than one after another.
  std::size_t sockets_peak = robustness::open_sockets(pid);
  const auto duration = load_duration();
  const auto until = Clock::now() + duration;
  std::atomic<std::uint64_t> issued{0};
  std::atomic<std::size_t> running{threads};
  std::vector<std::thread> pool;
  for (auto& w : workers) {
    pool.emplace_back([&, worker = w.get()] {
      worker->run(until, issued);
      running.fetch_sub(1);
    });
  }
  const auto started = Clock::now();
  while (running.load() > 0) {
    sockets_peak = std::max(sockets_peak, robustness::open_sockets(pid));
    std::this_thread::sleep_for(200ms);
  }
  for (auto& t : pool) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const std::uint64_t rss_loaded = robustness::rss_kib(pid);

  Tally total;
  for (auto& w : workers) {
    total.responses += w->tally.responses;
    total.socket_errors += w->tally.socket_errors;
    total.unexpected += w->tally.unexpected;
    for (auto& p : w->tally.problems) {
      if (total.problems.size() < 10) total.problems.push_back(p);
    }
    w->close_all();
  }
  std::string problems;
  for (const auto& p : total.problems) problems += "\n  " + p;

  std::printf("load: %zu connections, %zu client threads, %llu responses in %.1f s (%.0f/s)\n",
              CONNECTIONS, threads, static_cast<unsigned long long>(total.responses), seconds,
              total.responses / seconds);
  std::printf("load: sockets %zu before, %zu at peak; RSS %llu KiB before, %llu KiB loaded\n",
              sockets_before, sockets_peak, static_cast<unsigned long long>(rss_before),
              static_cast<unsigned long long>(rss_loaded));

  EXPECT_EQ(total.socket_errors, 0u) << problems;
  EXPECT_EQ(total.unexpected, 0u) << problems;
  EXPECT_GE(total.responses, CONNECTIONS) << "some connections were never answered";
  // The listener and every client at once; the window's own connections,
  // counted before, may have reached their idle time-out meanwhile.
  EXPECT_GE(sockets_peak, CONNECTIONS + 1) << "the connections were not all open at once";

  // Closed clients must leave no socket behind; the slack is for the
  // window's own web view, which may hold a connection or two of its own.
  const std::size_t sockets_after =
      robustness::wait_sockets_at_most(pid, sockets_before + 2, 30s);
  EXPECT_LE(sockets_after, sockets_before + 2) << "sockets before: " << sockets_before;
  // Other descriptors: the web engine's own files come and go, so only a
  // loose bound, which a leak per connection or per request would break.
  const std::size_t fds_after = robustness::open_fds(pid);
  EXPECT_LE(fds_after, fds_before + 32) << robustness::describe_fds(pid);
  const std::uint64_t rss_after = robustness::rss_kib(pid);
  std::printf("load: sockets %zu after, descriptors %zu before and %zu after; RSS %llu KiB after\n",
              sockets_after, fds_before, fds_after, static_cast<unsigned long long>(rss_after));
  EXPECT_LT(rss_after, 2 * rss_before + 20 * 1024) << "RSS before: " << rss_before << " KiB";

  ASSERT_TRUE(server.process->running()) << server.process->transcript();
  const harness::Response r = harness::get(server.port, "/static/js/main.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), targets[7].body_size);
}

}  // namespace
