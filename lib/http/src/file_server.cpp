#include "http/file_server.hpp"

#include "open_files.hpp"

#include "runtime/fatal.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace http {
namespace {

bool refused(std::string_view seg) noexcept {
  if (seg.empty()) return true;
  if (seg.front() == '.' || seg.front() == '*') return true;
  const char last = seg.back();
  if (last == ':' || last == '<' || last == '>') return true;
  // A NUL would cut the name short where the system reads it, so the file
  // opened would not be the one the segment names.
  return seg.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos;
}

struct Opened {
  IoResult<OpenedFile> file;
  bool folder_without_index = false;
};

// Runs on a blocking thread: a folder stands for its index file.
Opened open_target(std::filesystem::path path, bool index) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (!index) return {{}, true};
    path /= FileServer::INDEX_FILE;
  }
  return {open_file_sync(std::move(path)), false};
}

// The same answer as open_target, found on the calling worker when every
// lookup is in the kernel's caches; nothing when one would reach the disk.
std::optional<Opened> open_target_if_cached(std::filesystem::path& path, bool index) {
  std::optional<IoResult<CachedOpen>> target = open_if_cached(path);
  if (!target) return std::nullopt;
  Opened opened;
  if (!*target) {
    opened.file.error = target->error;
    return opened;
  }
  if ((*target)->directory) {
    if (!index) {
      opened.folder_without_index = true;
      return opened;
    }
    target = open_if_cached(FileServer::INDEX_FILE, (*target)->fd.get());
    if (!target) return std::nullopt;
    path /= FileServer::INDEX_FILE;
    if (!*target) {
      opened.file.error = target->error;
      return opened;
    }
    if ((*target)->directory) {
      opened.file.error = std::make_error_code(std::errc::is_a_directory);
      return opened;
    }
  }
  opened.file.value.emplace(
      OpenedFile{std::move(path), FileBody{std::move((*target)->fd), (*target)->size}});
  return opened;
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
// One cache for the process, so that a file is held open once however many
// workers serve it; split by path into shards with a lock each, so that
// workers seldom wait for one another.
class OpenFileCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration VALID_FOR = std::chrono::seconds(1);
  static constexpr std::size_t SHARDS = 16;

  static OpenFileCache& instance() {
    // Never destroyed: a worker of a runtime that outlives main's return
    // may still use it.
    static OpenFileCache& cache = *new OpenFileCache(open_file_cache_capacity(descriptor_limit()));
    return cache;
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
  std::size_t release_all() {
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
  explicit OpenFileCache(std::size_t capacity) : per_shard_(capacity / SHARDS) {}

  static std::uint64_t descriptor_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                           : static_cast<std::uint64_t>(limit.rlim_cur);
  }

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
    if (!sweeper_started_) {
      sweeper_started_ = true;
      try {
        std::thread([this] { sweep_forever(); }).detach();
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
        sweeper_wake_.wait_for(lock, VALID_FOR / 2);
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
      sweeper_wake_.wait(lock, [this] { return !sweeper_idle_.load(std::memory_order_acquire); });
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
};

// Opens the target afresh: on the calling worker when the lookup is in the
// kernel's caches, on the blocking threads otherwise.
runtime::Task<Opened> open_fresh(runtime::Runtime& rt, std::filesystem::path full, bool index) {
  if (std::optional<Opened> cached = open_target_if_cached(full, index)) co_return std::move(*cached);
  // Named: g++ 12 destroys the captures of a lambda temporary inside a
  // co_await twice.
  auto open = [full = std::move(full), index]() mutable {
    return open_target(std::move(full), index);
  };
  co_return co_await rt.blocking(std::move(open));
}

}  // namespace

std::size_t detail::release_cached_files() noexcept { return OpenFileCache::instance().release_all(); }

std::size_t open_file_cache_capacity(std::uint64_t descriptor_limit) noexcept {
  // A quarter of the budget, and never more than a thousand files: beyond
  // that, a file asked for again within its second is rare anyway.
  constexpr std::uint64_t MOST = 1024;
  return static_cast<std::size_t>(std::min<std::uint64_t>(descriptor_limit / 4, MOST));
}

std::optional<std::filesystem::path> relative_file_path(std::span<const std::string> segments) {
  std::vector<std::string_view> kept;
  kept.reserve(segments.size());
  for (const std::string& seg : segments) {
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    if (refused(seg)) return std::nullopt;
    kept.push_back(seg);
  }
  std::filesystem::path rel;
  for (std::string_view seg : kept) rel /= seg;
  return rel;
}

FileServer::FileServer(std::filesystem::path root, FileServerOptions options)
    : root_(std::move(root)), options_(options) {
  std::error_code ec;
  if (!std::filesystem::is_directory(root_, ec)) {
    log::error("file server path `{}` is not a directory", root_.string());
    log::warn("Aborting early to prevent inevitable handler error.");
    runtime::fatal("invalid directory: refusing to continue");
  }
}

Route FileServer::route() const {
  Route route;
  route.name = fmt::format("file server {}", root_.string());
  route.method = bhttp::verb::get;
  route.path = "/<path..>";
  route.rank = rank_;
  route.handler = [root = root_, index = options_.index](Request& request) -> runtime::Task<Outcome> {
    std::optional<std::filesystem::path> rel = relative_file_path(request.tail());
    if (!rel) co_return Outcome::forward();
    runtime::Runtime* rt = runtime::Runtime::current();
    if (!rt) runtime::fatal("file servers must run on a runtime worker thread");
    std::filesystem::path full = rel->empty() ? root : root / *rel;
    if (std::optional<OpenedFile> kept = OpenFileCache::instance().find(full, index))
      co_return Outcome::success(respond_file(std::move(*kept)));
    const std::filesystem::path key = full;
    Opened opened = co_await open_fresh(*rt, full, index);
    if (!opened.file && detail::out_of_descriptors(opened.file.error)) {
      // An existing file must not pass for a missing one because the
      // process is out of descriptors: give the cache's back and try once
      // more, and if there are still none, say that the server is busy.
      detail::release_cached_files();
      opened = co_await open_fresh(*rt, full, index);
      if (!opened.file && detail::out_of_descriptors(opened.file.error)) {
        log::warn("I/O Error: {}", opened.file.error.message());
        co_return Outcome::failure(503);
      }
    }
    if (opened.folder_without_index) co_return Outcome::forward();
    if (!opened.file) {
      log::warn("I/O Error: {}", opened.file.error.message());
      co_return Outcome::forward();
    }
    OpenFileCache::instance().keep(key, *opened.file);
    co_return Outcome::success(respond_file(std::move(*opened.file)));
  };
  return route;
}

}  // namespace http
