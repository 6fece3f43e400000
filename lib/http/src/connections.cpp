#include "connections.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>

namespace http::detail {

std::int64_t ConnectionTable::Entry::stamp(Clock::time_point at) noexcept {
  return std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count(),
      CLOSING + 1);
}

void ConnectionTable::Entry::idle(Clock::time_point since) noexcept {
  const std::int64_t stamp = Entry::stamp(since);
  std::int64_t current = state_.load(std::memory_order_relaxed);
  while (current != EVICTED &&
         !state_.compare_exchange_weak(current, stamp, std::memory_order_release,
                                       std::memory_order_relaxed)) {
  }
}

void ConnectionTable::Entry::closing() noexcept {
  std::int64_t current = state_.load(std::memory_order_relaxed);
  while (current != EVICTED &&
         !state_.compare_exchange_weak(current, CLOSING, std::memory_order_release,
                                       std::memory_order_relaxed)) {
  }
}

bool ConnectionTable::Entry::busy() noexcept {
  std::int64_t current = state_.load(std::memory_order_relaxed);
  while (current != EVICTED) {
    if (state_.compare_exchange_weak(current, BUSY, std::memory_order_acq_rel,
                                     std::memory_order_relaxed))
      return true;
  }
  return false;
}

void ConnectionTable::add(Entry& entry, int fd, Clock::time_point accepted) {
  entry.fd_ = fd;
  entry.idle(accepted);
  std::lock_guard lock(mutex_);
  entry.slot_ = entries_.size();
  entries_.push_back(&entry);
  open_.fetch_add(1, std::memory_order_release);
}

void ConnectionTable::remove(Entry& entry) noexcept {
  std::lock_guard lock(mutex_);
  const std::size_t slot = entry.slot_;
  if (slot >= entries_.size() || entries_[slot] != &entry) return;  // never added
  entries_[slot] = entries_.back();
  entries_[slot]->slot_ = slot;
  entries_.pop_back();
  if (entry.state_.load(std::memory_order_acquire) == Entry::EVICTED)
    evicting_.fetch_sub(1, std::memory_order_release);
  open_.fetch_sub(1, std::memory_order_release);
}

bool ConnectionTable::evict_longest_idle() noexcept {
  std::lock_guard lock(mutex_);
  // A connection may turn busy between the look and the take: look again.
  for (int attempt = 0; attempt < 16; ++attempt) {
    Entry* oldest = nullptr;
    std::int64_t oldest_stamp = std::numeric_limits<std::int64_t>::max();
    for (Entry* entry : entries_) {
      const std::int64_t stamp = entry->state_.load(std::memory_order_relaxed);
      if (stamp > Entry::BUSY && stamp < oldest_stamp) {
        oldest = entry;
        oldest_stamp = stamp;
      }
    }
    if (!oldest) return false;
    // Bytes its lane has not read yet: the peer has just spoken (often a
    // new connection's whole request, before its lane got to it), so it is
    // not idle but the newest.
    int unread = 0;
    if (oldest_stamp != Entry::CLOSING && ::ioctl(oldest->fd_, FIONREAD, &unread) == 0 && unread > 0) {
      oldest->state_.compare_exchange_strong(oldest_stamp, Entry::stamp(Clock::now()),
                                             std::memory_order_acq_rel);
      continue;
    }
    if (!oldest->state_.compare_exchange_strong(oldest_stamp, Entry::EVICTED,
                                                std::memory_order_acq_rel))
      continue;
    // The connection's lane owns the socket and closes it; shutting it
    // down from here wakes that lane's wait with an end of input, and the
    // descriptor stays valid until the connection leaves the table.
    ::shutdown(oldest->fd_, SHUT_RDWR);
    evicting_.fetch_add(1, std::memory_order_release);
    return true;
  }
  return false;
}

}  // namespace http::detail
