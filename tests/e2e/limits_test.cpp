// The launcher on a machine that gives it less than this one: few open
// descriptors, a few processors out of many, and a private network where
// the readiness probe can be handed the server's own port as its source.

#include "e2e.hpp"
#include "harness/page.hpp"

#include <fmt/format.h>

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace e2e;
using harness::Clock;
using harness::ProcessOptions;
using harness::TempInstall;
using namespace std::chrono_literals;

constexpr int EXIT_FATAL = 101;

ProcessOptions in_shell(const std::string& script, ProcessOptions o = {}) {
  o.exe = "/bin/sh";
  o.args = {"-c", script};
  return o;
}

std::size_t count_if_line(const std::vector<std::string>& lines, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

TEST(Limits, ARuntimeThatCannotBeBuiltUnderASmallDescriptorLimitEndsTheStartWith101) {
  // Every worker of a runtime holds descriptors of its own, so with many
  // workers a small limit runs out inside Asio, whose errors are not
  // std::system_error. The first case leaves too few for the program's
  // runtime; the second enough for it and the display, but not for the
  // shell's runtime that the start-up hook builds. The hard limit is set
  // too, since the launcher raises its soft limit as far as it may.
  struct Case {
    const char* name;
    int limit;
    const char* message;  // the start of the failure's message line
  };
  const Case cases[] = {
      {"the program's runtime", 16, "Failed building the Runtime: "},
      {"the shell's runtime", 160, "a required result is an error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempInstall in;
    auto p = harness::start(
        in, in_shell(fmt::format("ulimit -n {} && exec ./tavro", c.limit),
                     ProcessOptions{.env = {{"TAVRO_WORKER_THREADS", "40"},
                                            {"PORT", std::to_string(harness::free_port())}}}));
    const auto code = p->wait_exit(60s);
    ASSERT_TRUE(code.has_value()) << p->transcript();
    EXPECT_EQ(*code, EXIT_FATAL) << p->transcript();
    const auto err = p->lines(Stream::err);
    // One standard failure report: its heading, then the message.
    EXPECT_EQ(count_if_line(err, "thread 'main' failed at "), 1u) << p->transcript();
    ASSERT_EQ(count_if_line(err, c.message), 1u) << p->transcript();
    for (const auto& line : err) {
      if (line.find(c.message) == std::string::npos) continue;
      EXPECT_TRUE(line.starts_with(c.message)) << line;
      EXPECT_NE(line.find("Too many open files"), std::string::npos) << line;
    }
    EXPECT_EQ(count_if_line(err, "uncaught exception"), 0u) << p->transcript();
    // Nothing was served.
    EXPECT_EQ(p->count_lines(Stream::out, harness::is_start_line), 0u) << p->transcript();
  }
}

// The first two processors this process may run on; fewer when it has
// fewer.
std::vector<int> two_allowed_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int cpu = 0; cpu < CPU_SETSIZE && out.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
  }
  return out;
}

// The names the system shows for each thread of `pid` (cut to 15 bytes),
// with how many threads carry each.
std::map<std::string, int> thread_names(pid_t pid) {
  std::map<std::string, int> names;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) ++names[name];
  }
  return names;
}

TEST(Limits, EachRuntimeStartsOneWorkerPerProcessorTheProcessMayRunOn) {
  const auto cpus = two_allowed_processors();
  if (cpus.size() < 2) GTEST_SKIP() << "this process may run on fewer than two processors";
  if (::access("/usr/bin/taskset", X_OK) != 0) GTEST_SKIP() << "taskset is not installed";
  TempInstall in;
  in.write("assets/tavro_build/index.html", "<!doctype html><title>x</title>");
  ProcessOptions options{.exe = "/usr/bin/taskset",
                         .args = {"-c", fmt::format("{},{}", cpus[0], cpus[1]),
                                  in.exe().string()}};
  auto server = harness::start_server(in, options);
  auto& p = *server.process;
  // The server answers, so both runtimes exist; their threads name
  // themselves as they start, which may take a moment longer.
  const std::string_view prefix = "tavro-worker-";
  const auto numbered_workers = [&](const std::map<std::string, int>& names) {
    std::vector<std::string> out;
    for (const auto& [name, n] : names) {
      if (name.starts_with(prefix) && name.size() > prefix.size() &&
          name.find_first_not_of("0123456789", prefix.size()) == std::string::npos) {
        for (int i = 0; i < n; ++i) out.push_back(name);
      }
    }
    return out;
  };
  std::map<std::string, int> names;
  const auto deadline = Clock::now() + 20s;
  do {
    names = thread_names(p.pid());
    if (numbered_workers(names).size() >= 2 && names["deskview-worker"] >= 2) break;
    std::this_thread::sleep_for(100ms);
  } while (Clock::now() < deadline);
  std::string all;
  for (const auto& [name, n] : names) all += fmt::format("{} x{}; ", name, n);

  // The program's runtime: workers "tavro-worker-<n>", one per processor.
  EXPECT_EQ(numbered_workers(names),
            (std::vector<std::string>{"tavro-worker-0", "tavro-worker-1"}))
      << all;

  // The shell's runtime: its worker and blocking threads all show as
  // "deskview-worker" (the name cut short); two workers and the blocking
  // pool fitted to two processors, max(4, 2 x 2), at most.
  const int shell = names["deskview-worker"];
  EXPECT_GE(shell, 2) << all;
  EXPECT_LE(shell, 2 + 4) << all;
  EXPECT_TRUE(p.running());
}

TEST(Limits, AProbeThatReachesItselfIsNoAnswerAndTheWaitRunsOut) {
  // In a network of its own, with the automatic port range narrowed to the
  // server's port, every probe gets that port as its source; with no
  // server there the connection reaches itself and succeeds.
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no private network namespace (unshare -rn) on this machine";
  }
  std::string ip;
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) ip = path;
  }
  if (ip.empty()) GTEST_SKIP() << "the ip tool is not installed";

  TempInstall in;
  in.write("assets/tavro_build/index.html", "<!doctype html><title>x</title>");
  // The server task fails on the missing folder, so nothing ever listens.
  in.remove("assets/scratch_build");
  constexpr std::uint16_t port = 40000;
  const std::string script = fmt::format(
      "{} link set lo up && echo '{} {}' > /proc/sys/net/ipv4/ip_local_port_range && exec ./tavro",
      ip, port, port);
  ProcessOptions options{.exe = "/usr/bin/unshare",
                         .args = {"-rn", "/bin/sh", "-c", script},
                         .env = {{"PORT", std::to_string(port)}}};
  const auto started = Clock::now();
  auto p = harness::start(in, options);
  ASSERT_TRUE(p->wait_for_text(Stream::err, "invalid directory")) << p->transcript();

  const std::string timeout_line =
      fmt::format("Server on port {} did not become ready within 30s", port);
  ASSERT_TRUE(p->wait_for_line(Stream::err, [&](std::string_view l) { return l == timeout_line; },
                               120s))
      << p->transcript();
  EXPECT_GE(Clock::now() - started, 30s);
  EXPECT_EQ(p->count_lines(Stream::err, [&](std::string_view l) { return l == timeout_line; }), 1u);
  EXPECT_TRUE(p->running()) << p->transcript();
}

}  // namespace
