// The launcher under a desktop's real limits: a soft limit of 1,024 open
// files (with the hard limit above it, or at 1,024 too so that it cannot be
// raised) over an app folder of thousands of files; standard output a pipe
// that nobody reads; files edited in place while they are served; and the
// web engine's helper processes, which must not inherit the server's
// sockets.

#include "proc.hpp"

#include "harness/install.hpp"
#include "harness/net.hpp"
#include "harness/page.hpp"
#include "harness/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using harness::Stream;
using harness::TempInstall;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A folder like a real app bundle's media: several kinds and sizes, every
// file with bytes of its own. Returns the request targets with their bytes.
std::vector<std::pair<std::string, std::string>> fill_media(const TempInstall& in,
                                                            std::size_t count) {
  const char* kinds[] = {"js", "json", "svg", "png", "wav", "css", "woff2"};
  std::vector<std::pair<std::string, std::string>> files;
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < count; ++i) {
    const char* kind = kinds[i % std::size(kinds)];
    // Mostly small, some tens of KiB, a few of half a MiB.
    std::size_t size = (i * 7919) % 3000;
    if (i % 50 == 0) size = 40 * 1024 + i;
    if (i % 700 == 0) size = 512 * 1024 + i;
    std::string bytes = "file " + std::to_string(i) + "\n";
    while (bytes.size() < size) {
      seed = seed * 1664525u + 1013904223u;
      bytes.push_back(static_cast<char>(seed >> 24));
    }
    const std::string rel =
        "static/media/" + std::to_string(i % 13) + "/asset-" + std::to_string(i) + "." + kind;
    in.write("assets/scratch_build/" + rel, bytes);
    files.emplace_back("/" + rel, std::move(bytes));
  }
  return files;
}

// Asks for `targets` over one kept-alive connection (a fresh one after the
// server closes); each answer must be 200 with exactly the file's bytes.
void fetch_all(std::uint16_t port, const std::vector<std::pair<std::string, std::string>>& files,
               std::size_t from, std::size_t to, std::size_t step, std::atomic<int>& failures,
               std::string& first_failure) {
  std::optional<harness::Connection> c;
  for (std::size_t i = from; i < to; i += step) {
    const auto& [target, bytes] = files[i];
    if (!c) c.emplace(port);
    c->send(harness::request("GET", target));
    const auto r = c->read_response(30s);
    if (!r || r->status != 200 || r->body != bytes ||
        r->header("Content-Length") != std::to_string(bytes.size())) {
      if (failures++ == 0)
        first_failure = target + ": " + (r ? std::to_string(r->status) + " with " +
                                                 std::to_string(r->body.size()) + " bytes"
                                           : "no answer (" + c->error() + ")");
      c.reset();
    }
  }
}

// The soft limit on open files the process runs with now.
std::optional<std::uint64_t> soft_file_limit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::uint64_t soft = 0;
    if (fields >> soft) return soft;
  }
  return std::nullopt;
}

TEST(DescriptorBudget, ThousandsOfFilesUnderASoftLimitOf1024) {
  struct Case {
    const char* name;
    const char* limit;       // run by the shell before it becomes the launcher
    bool can_raise;          // the hard limit lies above 1,024
  };
  const Case cases[] = {
      {"soft limit 1024", "ulimit -Sn 1024", true},
      {"soft and hard limit 1024", "ulimit -Sn 1024 && ulimit -Hn 1024", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempInstall in;
    in.write("assets/tavro_build/index.html", "<!DOCTYPE html><title>idle</title><p>idle</p>");
    const auto files = fill_media(in, 2100);
    harness::ProcessOptions options;
    options.exe = "/bin/sh";
    options.args = {"-c", std::string(c.limit) + " && exec ./tavro"};
    auto server = harness::start_server(in, options);
    const pid_t pid = server.process->pid();
    const std::uint16_t port = server.port;

    const auto limit = soft_file_limit(pid);
    ASSERT_TRUE(limit);
    if (c.can_raise) EXPECT_GT(*limit, 1024u) << "the launcher may raise its soft limit";
    else EXPECT_EQ(*limit, 1024u);

    robustness::settled_sockets(pid);
    const std::size_t start_fds = robustness::open_fds(pid);
    std::atomic<bool> sampling{true};
    std::atomic<std::size_t> peak{start_fds};
    std::thread sampler([&] {
      while (sampling) {
        const std::size_t n = robustness::open_fds(pid);
        if (n > peak) peak = n;
        std::this_thread::sleep_for(20ms);
      }
    });

    // Every file, four connections at a time, then the first ones again.
    std::atomic<int> failures{0};
    std::string first_failure[4];
    {
      std::vector<std::thread> clients;
      for (std::size_t t = 0; t < 4; ++t)
        clients.emplace_back([&, t] { fetch_all(port, files, t, files.size(), 4, failures, first_failure[t]); });
      for (auto& t : clients) t.join();
    }
    EXPECT_EQ(failures.load(), 0) << first_failure[0] << first_failure[1] << first_failure[2]
                                  << first_failure[3];
    fetch_all(port, files, 0, 200, 1, failures, first_failure[0]);
    EXPECT_EQ(failures.load(), 0) << first_failure[0];

    // Forty clients at once, each on a connection of its own.
    {
      std::vector<harness::Connection> many;
      for (std::size_t i = 0; i < 40; ++i) many.emplace_back(port);
      for (std::size_t i = 0; i < many.size(); ++i)
        many[i].send(harness::request("GET", files[i * 50].first, "Connection: close\r\n"));
      for (std::size_t i = 0; i < many.size(); ++i) {
        const auto r = many[i].read_response(30s);
        ASSERT_TRUE(r) << "client " << i << ": " << many[i].error();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, files[i * 50].second) << "client " << i;
      }
    }

    // Idle again: the cache's files close once their second has run out.
    const std::size_t margin = 16;
    const auto deadline = Clock::now() + 30s;
    std::size_t now_fds = robustness::open_fds(pid);
    while (now_fds > start_fds + margin && Clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
      now_fds = robustness::open_fds(pid);
    }
    sampling = false;
    sampler.join();
    std::printf("[ figures  ] %s: descriptors at start %zu, peak %zu, idle after %zu (soft limit %llu)\n",
                c.name, start_fds, peak.load(), now_fds, static_cast<unsigned long long>(*limit));
    EXPECT_LE(now_fds, start_fds + margin) << robustness::describe_fds(pid);
    // The cache, the connections and the libraries together stay well
    // inside the budget, whatever it is.
    EXPECT_LT(peak.load(), *limit / 2);
    EXPECT_TRUE(server.process->running()) << server.process->transcript();
    EXPECT_EQ(server.process->text(Stream::out).find("Too many open files"), std::string::npos)
        << server.process->text(Stream::out).substr(0, 4000);
    EXPECT_EQ(server.process->text(Stream::err).find("GLib-ERROR"), std::string::npos);
  }
}

constexpr const char* SCRIPT = "console.log('a script');\n";

// Starts the launcher of an install holding a page and a script through
// `/bin/sh -c command`, on a free port, and waits until the port answers:
// its standard output goes elsewhere than the test, so there is no start
// line to wait for.
std::unique_ptr<harness::Process> start_by_shell(const TempInstall& in, const std::string& command,
                                                 std::uint16_t port) {
  in.write("assets/tavro_build/index.html", "<!DOCTYPE html><title>idle</title><p>idle</p>");
  in.write("assets/tavro_build/app.js", SCRIPT);
  harness::ProcessOptions options;
  options.exe = "/bin/sh";
  options.args = {"-c", command};
  options.env.emplace_back("PORT", std::to_string(port));
  auto process = harness::start(in, options);
  const auto up_by = Clock::now() + 60s;
  while (!harness::can_connect(port) && Clock::now() < up_by && process->running())
    std::this_thread::sleep_for(100ms);
  return process;
}

TEST(StandardOutput, APipeNobodyReadsNeverStopsTheServer) {
  TempInstall in;
  const std::uint16_t port = harness::free_port();
  // The launcher writes into a pipe whose only reader never reads.
  auto process = start_by_shell(in, "./tavro | sleep 100000", port);
  ASSERT_TRUE(harness::can_connect(port)) << process->transcript();

  // Each answer logs a request notice: far more than the pipe holds.
  std::atomic<int> unanswered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      std::optional<harness::Connection> c;
      for (int i = 0; i < 1500 && unanswered == 0; ++i) {
        if (!c) c.emplace(port);
        c->send(harness::request("GET", "/app.js"));
        const auto r = c->read_response(30s);
        if (!r || r->status != 200) {
          ++unanswered;
          return;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(unanswered.load(), 0) << process->transcript();
  // And a new connection after all that.
  EXPECT_EQ(harness::get(port, "/app.js").body, SCRIPT);
}

// One request on a fresh connection ("Connection: close") and everything
// that comes back until the server closes it: `trouble` tells of anything
// beyond the one answer, such as a log line written into the socket.
struct Exchange {
  int status = 0;
  std::string body;
  std::string trouble;
};

Exchange exchange(std::uint16_t port, std::string_view target) {
  harness::Connection c(port);
  c.send(harness::request("GET", target, "Connection: close\r\n"));
  const auto r = c.read_response(30s);
  if (!r) return {0, "", "no answer: " + c.error()};
  Exchange x{r->status, r->body, ""};
  if (!c.wait_closed(30s)) x.trouble = "the server kept the connection open";
  // Bytes after the answer would start a second one.
  else if (c.read_response(2s)) x.trouble = "a second answer followed";
  else if (c.error().find("(0 bytes buffered)") == std::string::npos)
    x.trouble = "bytes followed the answer: " + c.error();
  return x;
}

// Started with standard descriptors closed, the launcher must not hand
// their numbers to its own event descriptors, files or clients' sockets
// (its log lines would go into them): they are /dev/null, the server
// answers cleanly and stays up.
TEST(StandardDescriptors, ClosedOnesAreOpenedOnDevNull) {
  struct Case {
    const char* redirections;  // for the shell's exec
    std::vector<int> closed;
  };
  const Case cases[] = {
      {">&-", {1}},
      {"2>&-", {2}},
      {"<&-", {0}},
      {"<&- >&- 2>&-", {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirections);
    TempInstall in;
    const std::uint16_t port = harness::free_port();
    auto process = start_by_shell(
        in, std::string("ulimit -Sn 1024 && ulimit -Hn 1024 && exec ./tavro ") + c.redirections, port);
    ASSERT_TRUE(harness::can_connect(port)) << process->transcript();

    const std::string fds = "/proc/" + std::to_string(process->pid()) + "/fd/";
    for (int fd : c.closed) {
      std::error_code ec;
      EXPECT_EQ(fs::read_symlink(fds + std::to_string(fd), ec), "/dev/null")
          << "descriptor " << fd << robustness::describe_fds(process->pid());
    }
    // Each request logs a line; many connections open and close meanwhile.
    for (int round = 0; round < 20; ++round) {
      const Exchange found = exchange(port, "/app.js");
      EXPECT_EQ(found.status, 200);
      EXPECT_EQ(found.body, SCRIPT);
      EXPECT_EQ(found.trouble, "");
      const Exchange missing = exchange(port, "/missing.js");
      EXPECT_EQ(missing.status, 404);
      EXPECT_EQ(missing.trouble, "");
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(process->running()) << process->transcript();
    EXPECT_EQ(harness::get(port, "/app.js").body, SCRIPT);
  }
}

// A file edited in place (the same file, truncated and written anew) within
// the second in which its descriptor is kept: each answer has the length
// the file has when it is answered, never the one it had when opened.
TEST(EditedInPlace, EveryAnswerHasTheLengthOfItsBody) {
  TempInstall in;
  in.write("assets/tavro_build/index.html", "<!DOCTYPE html><title>idle</title><p>idle</p>");
  const fs::path file = in.write("assets/tavro_build/bundle.js", "let v = 0;\n");
  auto server = harness::start_server(in);
  harness::Connection c(server.port);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    // Alternately longer and shorter, and empty now and then.
    std::string text;
    if (round % 7 != 6) {
      const std::size_t size = round % 2 ? 3000 + round * 101 : 10 + round;
      while (text.size() < size) text += "let v" + std::to_string(round) + " = 1;\n";
      text.resize(size);
    }
    {
      const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ::close(fd);
    }
    // Asked for repeatedly: the first answer may open the file, the others
    // come from the kept descriptor.
    for (int i = 0; i < 3; ++i) {
      c.send(harness::request("GET", "/bundle.js"));
      const auto r = c.read_response(30s);
      ASSERT_TRUE(r) << "the answer was cut short: " << c.error();
      EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size()));
      EXPECT_EQ(r->body, text);
    }
  }
}

// Every process below `pid`.
std::vector<pid_t> descendants(pid_t pid) {
  std::vector<std::pair<pid_t, pid_t>> parent_of;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(it->path() / "stat");
    std::string content;
    std::getline(stat, content);
    const auto close = content.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(content.substr(close + 2));
    char state;
    pid_t ppid = 0;
    if (rest >> state >> ppid) parent_of.emplace_back(std::stoi(name), ppid);
  }
  std::vector<pid_t> found{pid};
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const auto& [child, parent] : parent_of)
      if (parent == found[i]) found.push_back(child);
  }
  found.erase(found.begin());
  return found;
}

// The socket inodes of the server's own TCP sockets at `port`: the
// listener and the server's end of each connection.
std::set<std::string> server_sockets(pid_t pid, std::uint16_t port) {
  std::set<std::string> inodes;
  char local_port[8];
  std::snprintf(local_port, sizeof local_port, ":%04X", port);
  std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    // Inode 0: a connection still waiting to be accepted, not yet a socket
    // of any process.
    if (local.ends_with(local_port) && inode != "0") inodes.insert("socket:[" + inode + "]");
  }
  return inodes;
}

// Connections to the launcher's server held while its window starts the
// web engine's helper processes: the first from the moment the port
// answers, kept alive with a request every second, and a fresh one every
// 20 ms (the last eight kept open), so that the server holds connections
// of its own whenever a helper is started. A helper started then inherits
// the server's end of each unless it is closed on exec.
class HeldConnections {
 public:
  HeldConnections(pid_t launcher, std::uint16_t port)
      : launcher_(launcher), port_(port), thread_([this] { run(); }) {}
  ~HeldConnections() { stop(); }

  // Waits up to `timeout` for the first connection to be answered; the
  // helpers the launcher had at that moment, or nothing yet.
  std::optional<std::vector<pid_t>> wait_first(harness::Duration timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return first_answered_ || finished_; });
    if (!first_answered_) return std::nullopt;
    return helpers_then_;
  }
  // Every socket of the server seen while connections were held: a
  // connection's server end leaves the kernel's table once both ends have
  // closed it, even while another process still holds it.
  std::set<std::string> server_sockets_seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  bool gave_up() {
    std::lock_guard lock(mutex_);
    return finished_;
  }

  // Stops opening connections; what went wrong with those held, if anything.
  std::string stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    return problem_;
  }

 private:
  void run() {
    std::optional<harness::Connection> first;
    const auto up_by = Clock::now() + harness::PAGE_TIMEOUT;
    while (!first && !stopping() && Clock::now() < up_by) {
      try {
        first.emplace(port_);
      } catch (const std::runtime_error&) {
        std::this_thread::sleep_for(1ms);
      }
    }
    if (first && !ask(*first)) first.reset();
    {
      std::lock_guard lock(mutex_);
      if (first) {
        // Read after the answer: any helper missing here was started while
        // the server held the connection.
        first_answered_ = true;
        helpers_then_ = descendants(launcher_);
        const auto now = server_sockets(launcher_, port_);
        seen_.insert(now.begin(), now.end());
      }
      finished_ = !first;
    }
    changed_.notify_all();
    if (!first) return;

    std::deque<harness::Connection> recent;
    auto asked_at = Clock::now();
    while (!stopping()) {
      try {
        recent.emplace_back(port_);
        if (recent.size() > 8) recent.pop_front();
      } catch (const std::runtime_error& e) {
        note(std::string("a new connection failed: ") + e.what());
      }
      // The server closes a connection idle for its keep-alive time (5 s).
      if (Clock::now() - asked_at >= 1s) {
        asked_at = Clock::now();
        if (!ask(*first)) return;
      }
      const auto now = server_sockets(launcher_, port_);
      std::unique_lock lock(mutex_);
      seen_.insert(now.begin(), now.end());
      changed_.wait_for(lock, 20ms, [&] { return stopping_; });
    }
    if (!ask(*first)) return;
  }

  bool ask(harness::Connection& c) {
    c.send(harness::request("GET", "/index.html"));
    const auto r = c.read_response(30s);
    if (!r || r->status != 200) {
      note("the held connection was not answered: " + (r ? std::to_string(r->status) : c.error()));
      return false;
    }
    return true;
  }

  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  void note(const std::string& what) {
    std::lock_guard lock(mutex_);
    if (problem_.empty()) problem_ = what;
  }

  const pid_t launcher_;
  const std::uint16_t port_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool first_answered_ = false;
  bool finished_ = false;
  std::vector<pid_t> helpers_then_;
  std::set<std::string> seen_;
  std::string problem_;
  std::thread thread_;  // last: starts once everything it uses exists
};

TEST(HelperProcesses, DoNotInheritTheServersSockets) {
  TempInstall in;
  in.write("assets/tavro_build/index.html",
           "<!DOCTYPE html><title>page</title><script>" + std::string(harness::REPORT_SCRIPT) +
               " report('loaded', 'yes');</script>");
  // Started with a port of the test's choosing, so that connecting can
  // begin with the launcher, before its start line is read; started again
  // on another port when another program took that one meanwhile.
  std::unique_ptr<harness::Process> launcher;
  std::uint16_t port = 0;
  std::optional<HeldConnections> held;
  std::optional<std::vector<pid_t>> helpers_at_first;
  for (int attempt = 0; attempt < 5 && !helpers_at_first; ++attempt) {
    held.reset();
    port = harness::free_port();
    harness::ProcessOptions options;
    options.env.emplace_back("PORT", std::to_string(port));
    launcher = harness::start(in, options);
    held.emplace(launcher->pid(), port);
    const auto up_by = Clock::now() + harness::PAGE_TIMEOUT;
    while (!helpers_at_first && !held->gave_up() && launcher->running() && Clock::now() < up_by)
      helpers_at_first = held->wait_first(100ms);
    if (launcher->text(Stream::err).find("aborting due to socket bind error") == std::string::npos)
      break;
  }
  ASSERT_TRUE(helpers_at_first) << "the server never answered: " << held->stop() << "\n"
                                << launcher->transcript();
  const pid_t pid = launcher->pid();

  ASSERT_TRUE(harness::wait_report(*launcher, "loaded")) << launcher->transcript();
  const std::string problem = held->stop();
  EXPECT_EQ(problem, "") << launcher->transcript();

  const std::vector<pid_t> helpers = descendants(pid);
  ASSERT_FALSE(helpers.empty()) << "no helper processes found below the launcher";
  std::vector<pid_t> started_later;
  for (pid_t helper : helpers)
    if (std::find(helpers_at_first->begin(), helpers_at_first->end(), helper) ==
        helpers_at_first->end())
      started_later.push_back(helper);
  // Otherwise the test shows nothing: no server connection was open when
  // the helpers were started.
  ASSERT_FALSE(started_later.empty())
      << "every helper was started before the first connection was answered";

  // Every socket with the server's port as its own: the listener and the
  // server's end of each connection.
  std::set<std::string> ours = held->server_sockets_seen();
  const std::set<std::string> now = server_sockets(pid, port);
  ours.insert(now.begin(), now.end());
  ASSERT_GE(ours.size(), 2u) << "the server's sockets were not found";
  std::size_t looked_into = 0;
  for (pid_t helper : helpers) {
    std::error_code ec;
    const fs::path fds = "/proc/" + std::to_string(helper) + "/fd";
    auto it = fs::directory_iterator(fds, ec);
    if (!ec) ++looked_into;
    std::string held_there;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(it->path(), link_ec).string();
      if (ours.count(target)) held_there += " " + it->path().filename().string() + " -> " + target;
    }
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(helper) + "/comm"), name);
    EXPECT_EQ(held_there, "") << "helper " << helper << " (" << name
                              << ") holds the server's sockets as descriptors";
  }
  EXPECT_GT(looked_into, 0u) << "no helper's descriptors could be read";
}

}  // namespace
