/*
 * Starts one Xvfb per test process, lets it pick a free display number, reads that number back
 * through a pipe and makes it a DISPLAY value such as ":5". ensure_display keeps it in a
 * function-local static, so the first call starts the server and later calls reuse it.
 */
#include "harness/display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace harness {

namespace {

class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    // Close-on-exec keeps both ends out of other children; dup2 onto descriptor 3 clears the flag
    // on that copy, so only it survives into Xvfb.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // A group of its own lets stop() signal Xvfb and anything it forks through kill(-pid); the
      // getppid check covers a parent that died before the death signal was set.
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      // The server writes the display number it chose to this descriptor.
      dup2(fds[1], 3);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0",
             "1600x1000x24", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Unless the parent closes its write end, read never sees EOF when Xvfb exits without writing.
    close(fds[1]);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        if (errno == EINTR) continue;
        break;
      }
      char c;
      const auto n = read(fds[0], &c, 1);
      if (n <= 0 || c == '\n') break;
      number.push_back(c);
    }
    close(fds[0]);
    // Empty after a timeout, EOF or error before any digit arrived.
    if (number.empty()) {
      stop();
      throw std::runtime_error("could not start Xvfb (is the xvfb package installed?)");
    }
    display_ = ":" + number;
  }

  ~VirtualDisplay() { stop(); }

  const std::string& display() const { return display_; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace

std::string ensure_display() {
  // Function-local static: destroyed (and the server stopped) at exit.
  static VirtualDisplay display;
  return display.display();
}

}  // namespace harness
