#pragma once
// The cache of open files that a server's file servers share.

#include "http/file_server.hpp"
#include "http/files.hpp"
#include "runtime/fatal.hpp"
#include "runtime/runtime.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace http::detail {

// The soft limit on open descriptors in force now.
inline std::uint64_t descriptor_limit() noexcept {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                         : static_cast<std::uint64_t>(limit.rlim_cur);
}

// Files opened recently, kept open so that a file asked for again soon is
// served without opening, checking and closing it once more. An entry is
// trusted for a second and then looked up afresh: the applications' files
// do not change while the launcher runs, and an edit made during
// development shows up within a second. Only files found are kept; a
// missing file is looked up (and reported) on every request.
//
// It holds a small share of the process's descriptors (see
// open_file_cache_capacity), and a sweeper closes entries whose second has
// run out even when nobody asks for them again, so that an idle launcher
// holds no files open.
//
// One cache per server, shared by its file servers, so that a file is held
// open once however many workers serve it; split by path into shards with
// a lock each, so that workers seldom wait for one another.
class OpenFileCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration VALID_FOR = std::chrono::seconds(1);
  static constexpr std::size_t SHARDS = 16;

  explicit OpenFileCache(std::size_t capacity) : per_shard_(capacity / SHARDS) {}
  OpenFileCache(const OpenFileCache&) = delete;
  OpenFileCache& operator=(const OpenFileCache&) = delete;
  // Stops the sweeper and closes every file still kept.
  ~OpenFileCache() {
    {
      std::lock_guard lock(sweeper_mutex_);
      stopping_ = true;
      sweeper_idle_.store(false, std::memory_order_release);
    }
    sweeper_wake_.notify_one();
    if (sweeper_.joinable()) sweeper_.join();
  }

  // The file `full` named when it was opened less than a second ago, with
  // its size now: a file rewritten in place within that second is sent
  // with the length it has, never the one it had.
  // `index`: whether a folder may stand for its index file here.
  std::optional<OpenedFile> find(const std::filesystem::path& full, bool index) {
    const std::string_view key(full.native());
    Shard& shard = shard_for(key);
    std::optional<OpenedFile> found;
    {
      std::lock_guard lock(shard.mutex);
      found = shard.find(key, index, Clock::now());
    }
    if (!found) return found;
    struct stat st {};
    if (::fstat(found->body.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    found->body.size = static_cast<std::uint64_t>(st.st_size);
    return found;
  }

  // Keeps `file`, which `full` named, open beside the response that sends
  // it.
  void keep(const std::filesystem::path& full, const OpenedFile& file) {
    if (per_shard_ == 0) return;
    const std::string_view key(full.native());
    Shard& shard = shard_for(key);
    // Closed after the lock is let go, so that other workers do not wait
    // for the system to close them.
    std::vector<std::shared_ptr<const UniqueFd>> evicted;
    {
      std::lock_guard lock(shard.mutex);
      shard.keep(key, file, Clock::now(), per_shard_, evicted);
    }
    wake_sweeper();
  }

  // Closes every entry; those still being sent close when they are sent.
  std::size_t release_all() noexcept {
    std::size_t released = 0;
    for (Shard& shard : shards_) {
      Shard::Order gone;
      {
        std::lock_guard lock(shard.mutex);
        released += shard.order.size();
        shard.by_path.clear();
        gone.swap(shard.order);
      }
    }
    return released;
  }

 private:
  struct Entry {
    std::string key;
    std::filesystem::path target;  // the index file when `key` is a folder
    std::shared_ptr<const UniqueFd> fd;
    std::uint64_t size;
    Clock::time_point opened;
  };

  struct Shard {
    using Order = std::list<Entry>;  // oldest first
    using Index = std::unordered_map<std::string_view, Order::iterator>;

    std::optional<OpenedFile> find(std::string_view key, bool index, Clock::time_point now) {
      const auto it = by_path.find(key);
      if (it == by_path.end()) return std::nullopt;
      const Entry& entry = *it->second;
      if (now - entry.opened >= VALID_FOR) {
        erase(it);
        return std::nullopt;
      }
      if (!index && entry.target.native() != entry.key) return std::nullopt;
      return OpenedFile{entry.target, FileBody{SharedFd(entry.fd), entry.size}};
    }

    void keep(std::string_view key, const OpenedFile& file, Clock::time_point now,
              std::size_t capacity, std::vector<std::shared_ptr<const UniqueFd>>& evicted) {
      if (const auto it = by_path.find(key); it != by_path.end()) {
        evicted.push_back(it->second->fd);
        erase(it);
      }
      while (by_path.size() >= capacity) {
        evicted.push_back(order.front().fd);
        erase(by_path.find(order.front().key));
      }
      order.push_back(Entry{std::string(key), file.path, file.body.fd.shared(), file.body.size, now});
      by_path.emplace(order.back().key, std::prev(order.end()));
    }

    // Moves the entries whose second has run out into `gone`; whether any
    // are left.
    bool sweep(Clock::time_point now, Order& gone) {
      auto end = order.begin();
      while (end != order.end() && now - end->opened >= VALID_FOR) {
        by_path.erase(end->key);
        ++end;
      }
      gone.splice(gone.end(), order, order.begin(), end);
      return !order.empty();
    }

    void erase(Index::iterator it) {
      const Order::iterator entry = it->second;
      by_path.erase(it);
      order.erase(entry);  // closes the file unless a response still sends it
    }

    std::mutex mutex;
    Order order;
    Index by_path;
  };

  // The sweeper sleeps without a timer while the cache is empty; the first
  // file kept wakes it. Keeping a file costs one relaxed load otherwise.
  void wake_sweeper() {
    if (!sweeper_idle_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(sweeper_mutex_);
    if (stopping_) return;
    if (!sweeper_started_) {
      sweeper_started_ = true;
      try {
        sweeper_ = std::thread([this] { sweep_forever(); });
      } catch (const std::system_error&) {
        // No thread to spare: entries then close when asked for again or
        // pushed out by newer ones, as a full cache does anyway.
        return;
      }
    }
    sweeper_idle_.store(false, std::memory_order_release);
    sweeper_wake_.notify_one();
  }

  void sweep_forever() {
    runtime::set_thread_name("http-file-cache");
    for (;;) {
      {
        std::unique_lock lock(sweeper_mutex_);
        sweeper_wake_.wait_for(lock, VALID_FOR / 2, [this] { return stopping_; });
        if (stopping_) return;
      }
      bool left = false;
      for (Shard& shard : shards_) {
        Shard::Order gone;  // closed outside the lock
        std::lock_guard lock(shard.mutex);
        left = shard.sweep(Clock::now(), gone) || left;
      }
      if (left) continue;
      std::unique_lock lock(sweeper_mutex_);
      sweeper_idle_.store(true, std::memory_order_release);
      // A file kept between the sweep and here finds the sweeper idle and
      // wakes it; one kept before the flag was set is swept on the next
      // round, which the check below starts.
      bool any = false;
      for (Shard& shard : shards_) {
        std::lock_guard shard_lock(shard.mutex);
        any = any || !shard.order.empty();
      }
      if (any) {
        sweeper_idle_.store(false, std::memory_order_release);
        continue;
      }
      sweeper_wake_.wait(lock, [this] {
        return stopping_ || !sweeper_idle_.load(std::memory_order_acquire);
      });
      if (stopping_) return;
    }
  }

  Shard& shard_for(std::string_view key) {
    return shards_[std::hash<std::string_view>{}(key) % SHARDS];
  }

  const std::size_t per_shard_;
  std::array<Shard, SHARDS> shards_;

  std::mutex sweeper_mutex_;
  std::condition_variable sweeper_wake_;
  std::atomic<bool> sweeper_idle_{true};
  bool sweeper_started_ = false;
  bool stopping_ = false;
  std::thread sweeper_;
};

}  // namespace http::detail
