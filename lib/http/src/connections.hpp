#pragma once
// The server's open connections, held below a cap taken from the process's
// descriptor budget. Any program on the machine can connect to the
// loopback port; one that opens connections and leaves them idle must not
// use up the descriptors that the rest of the process (the window's
// toolkit and web engine, which end the process when they cannot make
// one) depends on. At the cap, the connection that has waited longest for
// a request makes room for the new one.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace http::detail {

class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;

  // One connection's place in the table; lives in the connection. Only
  // its own lane marks it idle or busy; the table may take it over while
  // it is idle.
  class Entry {
   public:
    // The connection waits for a request (or the rest of one), and its
    // peer last sent something at `since`: it may be closed to make room.
    void idle(Clock::time_point since) noexcept;
    // The connection waits for nothing the peer owes and is closing:
    // the first to go when room is needed.
    void closing() noexcept;
    // The request is in; the connection works for its peer. False when the
    // table has already taken the connection to make room: the socket is
    // shut down and the connection must end.
    bool busy() noexcept;

   private:
    friend class ConnectionTable;
    static constexpr std::int64_t BUSY = 0;
    static constexpr std::int64_t EVICTED = -1;
    static constexpr std::int64_t CLOSING = 1;  // older than any time stamp
    static std::int64_t stamp(Clock::time_point at) noexcept;
    std::atomic<std::int64_t> state_{BUSY};
    int fd_ = -1;
    std::size_t slot_ = 0;
  };

  explicit ConnectionTable(std::size_t cap) : cap_(cap == 0 ? 1 : cap) {}
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  std::size_t cap() const noexcept { return cap_; }

  // Connections open, those being closed to make room included.
  std::size_t open() const noexcept { return open_.load(std::memory_order_acquire); }
  // Connections shut down to make room that have not closed yet.
  std::size_t evicting() const noexcept { return evicting_.load(std::memory_order_acquire); }
  // Whether one more connection fits without closing another.
  bool has_room() const noexcept { return open() - evicting() < cap_; }

  // Enters a connection on socket `fd`, idle since `accepted`.
  void add(Entry& entry, int fd, Clock::time_point accepted);
  // Takes the connection out; before its socket is closed, so that the
  // table never touches a descriptor that may name something else by now.
  void remove(Entry& entry) noexcept;

  // Shuts down the socket of the connection whose peer has been silent
  // longest while it waits for a request (a closing one first), which then
  // ends on its own lane; false when every connection is busy.
  bool evict_longest_idle() noexcept;

 private:
  const std::size_t cap_;
  std::mutex mutex_;
  std::vector<Entry*> entries_;
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> evicting_{0};
};

}  // namespace http::detail
