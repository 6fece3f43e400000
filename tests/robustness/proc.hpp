#pragma once
// What a running process holds, read from /proc: its open descriptors and
// sockets and its resident memory. Used to show that load and stalled clients leave
// nothing behind once they are gone.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace robustness {

// Open descriptors; with `sockets_only`, only sockets. The window's web
// engine opens and closes files of its own (memory-pressure readings and
// the like) at times of its choosing, so leaks of connections are looked
// for among the sockets.
inline std::size_t open_fds(pid_t pid, bool sockets_only = false) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (sockets_only) {
      std::error_code link_ec;
      const auto target = std::filesystem::read_symlink(it->path(), link_ec);
      if (link_ec || !target.native().starts_with("socket:")) continue;
    }
    ++n;
  }
  return n;
}

inline std::size_t open_sockets(pid_t pid) { return open_fds(pid, true); }

// What each descriptor is ("socket:[123]", a path, "pipe:[45]"), for
// failure messages.
inline std::string describe_fds(pid_t pid) {
  std::string out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(it->path(), link_ec);
    out += "\n  " + it->path().filename().string() + " -> " + (link_ec ? "?" : target.string());
  }
  return out;
}

// VmRSS in KiB; 0 when the process is gone.
inline std::uint64_t rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      std::uint64_t kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0;
}

// The socket count once it has stopped moving: the window's web view opens
// and drops its own connections to the server while it settles, so a single
// sample is no baseline. Gives up waiting after `limit`.
inline std::size_t settled_sockets(pid_t pid,
                                   std::chrono::seconds limit = std::chrono::seconds(20)) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t last = open_sockets(pid);
  int steady = 0;
  while (steady < 6 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(250ms);
    const std::size_t now = open_sockets(pid);
    steady = now == last ? steady + 1 : 0;
    last = now;
  }
  return last;
}

// Polls until the socket count is at most `limit`; returns the last count.
inline std::size_t wait_sockets_at_most(pid_t pid, std::size_t limit,
                                        std::chrono::seconds timeout) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t n = open_sockets(pid);
  while (n > limit && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    n = open_sockets(pid);
  }
  return n;
}

}  // namespace robustness
