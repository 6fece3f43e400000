/*
 * Runs a child process for a test and captures its stdout and stderr. The constructor builds the
 * environment, without variables that would steer the child but with DISPLAY and the test's own
 * entries, forks, and learns of an exec failure through a close-on-exec pipe. Two reader threads
 * then append each stream to its Capture under a mutex and notify its condition variable. text,
 * lines and the wait_for_* methods read those captures, the waits blocking until a match, the end
 * of the stream or a timeout. The child leads its own process group, so signal_group and the
 * destructor reach whatever it spawned too.
 */
#include "harness/process.hpp"

#include "harness/display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace harness {

namespace {

bool steered_from_outside(std::string_view entry) {
  // Only the name before "=" is checked, so "PORT=8080" is dropped whatever its value.
  const auto name = entry.substr(0, entry.find('='));
  return name == "PORT" || name.starts_with("TAVRO_HTTP_") || name == "WAYLAND_DISPLAY";
}

void set_var(std::vector<std::string>& env, const std::string& name,
             const std::optional<std::string>& value) {
  std::erase_if(env, [&](const std::string& e) {
    // Removes entries named exactly name: for "PORT" it drops "PORT=1" but keeps "PORTS=1"; a
    // nullopt value only removes.
    return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
  });
  if (value) env.push_back(name + "=" + *value);
}

std::vector<std::string> split_lines(const std::string& data) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = data.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::size_t end = nl;
    // A trailing CR is dropped; text after the last newline is not returned, so a line counts only
    // once it is complete.
    if (end > start && data[end - 1] == '\r') --end;
    out.emplace_back(data, start, end - start);
  }
  return out;
}

}  // namespace

std::vector<std::string> scrubbed_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!steered_from_outside(*e)) env.emplace_back(*e);
  }
  return env;
}

Process::Process(ProcessOptions options) {
  auto env = scrubbed_environment();
  if (options.display) set_var(env, "DISPLAY", ensure_display());
  // Applied in order, so later entries override earlier ones, DISPLAY included.
  for (const auto& [name, value] : options.env) set_var(env, name, value);

  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls are allowed in a threaded parent.
  const std::string exe = options.exe.string();
  const std::string cwd = options.cwd.string();
  std::vector<std::string> args{exe};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The report pipe closes on a successful exec, so the parent reads 0 bytes; on failure the child
  // writes its errno into it.
  int out[2], err[2], report[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    // Its own group, so kill(-pid) also reaches the child's descendants.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Parent-death kill is set first; the getppid check covers a parent that died before prctl
    // ran.
    if (getppid() != parent) _exit(127);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    // stdin comes from /dev/null so the child never waits on input.
    int fd = open("/dev/null", O_RDONLY);
    if (fd >= 0) dup2(fd, STDIN_FILENO);
    int e = 0;
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
      e = errno;
    } else {
      execve(exe.c_str(), argv.data(), envp.data());
      e = errno;
    }
    (void)!write(report[1], &e, sizeof e);
    _exit(127);
  }
  // Also from this side, so that a kill of the group right after fork
  // cannot miss a child that has not run setpgid yet.
  setpgid(pid_, pid_);
  close(out[1]);
  close(err[1]);
  close(report[1]);
  int child_errno = 0;
  // Blocks until the exec succeeds or the child writes its errno and exits.
  const auto got = read(report[0], &child_errno, sizeof child_errno);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    // Reaps the child that failed to start before throwing.
    waitpid(pid_, &status, 0);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + exe + " in '" + cwd +
                             "': " + std::strerror(child_errno));
  }
  out_fd_ = out[0];
  err_fd_ = err[0];
  // The readers start last, once both descriptors are stored.
  out_reader_ = std::thread([this] { drain(out_fd_, out_); });
  err_reader_ = std::thread([this] { drain(err_fd_, err_); });
}

Process::~Process() {
  signal_group(SIGKILL);
  // running() may already have reaped the child and set exit_code_; only otherwise is it waited
  // for here.
  if (!exit_code_) {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Helpers the child started may linger in the group a moment longer.
  signal_group(SIGKILL);
  // stop_ makes each reader give up within about a second even if the pipe stays open.
  stop_ = true;
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void Process::drain(int fd, Capture& into) {
  char buf[16384];
  std::optional<Clock::time_point> give_up;
  for (;;) {
    // Something that left the process group may still hold the pipe after
    // the group was killed; stop reading shortly after the owner is gone.
    if (stop_) {
      if (!give_up) give_up = Clock::now() + std::chrono::seconds(1);
      if (Clock::now() >= *give_up) break;
    }
    pollfd p{fd, POLLIN, 0};
    // The 100 ms poll keeps stop_ checked regularly.
    const int r = poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      if (stop_) break;
      continue;
    }
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // EOF once every writer has closed the pipe, or a read error.
    if (n <= 0) break;
    std::lock_guard lock(into.mutex);
    into.data.append(buf, static_cast<std::size_t>(n));
    into.changed.notify_all();
  }
  std::lock_guard lock(into.mutex);
  into.ended = true;
  into.changed.notify_all();
}

std::string Process::text(Stream stream) const {
  const auto& c = capture(stream);
  std::lock_guard lock(c.mutex);
  return c.data;
}

std::vector<std::string> Process::lines(Stream stream) const { return split_lines(text(stream)); }

std::size_t Process::count_lines(Stream stream,
                                 const std::function<bool(std::string_view)>& pred) const {
  std::size_t n = 0;
  for (const auto& l : lines(stream)) n += pred(l) ? 1 : 0;
  return n;
}

std::optional<std::string> Process::wait_for_line(
    Stream stream, const std::function<bool(std::string_view)>& pred, Duration timeout) const {
  const auto& c = capture(stream);
  std::unique_lock lock(c.mutex);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Each wake rescans all output, so a line logged before the call also matches; the first
    // matching line ever logged is returned.
    for (auto& l : split_lines(c.data)) {
      if (pred(l)) return l;
    }
    if (c.ended) return std::nullopt;
    // On timeout one last scan catches output appended just before the deadline.
    if (c.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (auto& l : split_lines(c.data)) {
        if (pred(l)) return l;
      }
      return std::nullopt;
    }
  }
}

bool Process::wait_for_text(Stream stream, std::string_view needle, Duration timeout) const {
  const auto& c = capture(stream);
  std::unique_lock lock(c.mutex);
  // False when the stream ended without the needle or the timeout passed.
  return c.changed.wait_for(lock, timeout, [&] {
    return c.data.find(needle) != std::string::npos || c.ended;
  }) && c.data.find(needle) != std::string::npos;
}

bool Process::wait_for_count(Stream stream, const std::function<bool(std::string_view)>& pred,
                             std::size_t n, Duration timeout) const {
  const auto& c = capture(stream);
  std::unique_lock lock(c.mutex);
  auto enough = [&] {
    std::size_t k = 0;
    // Counts all lines since the process started, not only new ones.
    for (const auto& l : split_lines(c.data)) k += pred(l) ? 1 : 0;
    return k >= n;
  };
  return c.changed.wait_for(lock, timeout, [&] { return enough() || c.ended; }) && enough();
}

bool Process::running() {
  if (exit_code_) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // A death by signal maps to 128 + signal, as a shell reports it: SIGKILL gives 137.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

std::optional<int> Process::wait_exit(Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_code_;
}

void Process::signal_group(int sig) noexcept {
  // A negative pid signals the whole group; pid_ > 0 keeps kill off 0 and -1, which would reach
  // other processes.
  if (pid_ > 0) kill(-pid_, sig);
}

std::string Process::transcript() const {
  return "--- stdout ---\n" + text(Stream::out) + "\n--- stderr ---\n" + text(Stream::err);
}

}  // namespace harness
