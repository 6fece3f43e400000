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
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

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

// One IPv4 TCP socket of this machine's network namespace as the kernel
// lists it, the server's side included, even once the server has closed it
// and the kernel alone still holds it.
struct TcpSocket {
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  int state = 0;  // 1 established, 10 listening; others are closing states
  std::uint64_t receive_queue = 0;  // bytes received that the owner has not read
};

inline constexpr int TCP_ESTABLISHED = 1;
inline constexpr int TCP_LISTEN = 10;

inline std::vector<TcpSocket> tcp_sockets() {
  std::vector<TcpSocket> out;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    TcpSocket s;
    s.local_port = static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
    s.remote_port = static_cast<std::uint16_t>(std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16));
    s.state = static_cast<int>(std::stoul(state, nullptr, 16));
    s.receive_queue = std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
    out.push_back(s);
  }
  return out;
}

// The server's end of the connection from `client_port` to `server_port`;
// nullopt once the kernel has let it go.
inline std::optional<TcpSocket> server_end(std::uint16_t server_port, std::uint16_t client_port) {
  for (const TcpSocket& s : tcp_sockets())
    if (s.local_port == server_port && s.remote_port == client_port) return s;
  return std::nullopt;
}

// Bytes that have reached the server's connections on `server_port` and that
// the server has not read yet.
inline std::uint64_t unread_by_server(std::uint16_t server_port) {
  std::uint64_t n = 0;
  for (const TcpSocket& s : tcp_sockets())
    if (s.local_port == server_port && s.state != TCP_LISTEN) n += s.receive_queue;
  return n;
}

}  // namespace robustness
