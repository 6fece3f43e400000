#include "http/file_server.hpp"

#include "runtime/fatal.hpp"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <list>
#include <mutex>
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
// One cache for the process, so that a file is held open once however many
// workers serve it; split by path into shards with a lock each, so that
// workers seldom wait for one another.
class OpenFileCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration VALID_FOR = std::chrono::seconds(1);
  static constexpr std::size_t SHARDS = 16;
  // Files held open at most, well below the usual limit on descriptors.
  static constexpr std::size_t ENTRIES = 1024;

  static OpenFileCache& instance() {
    // Never destroyed: a worker of a runtime that outlives main's return
    // may still use it.
    static OpenFileCache& cache = *new OpenFileCache;
    return cache;
  }

  // The file `full` named when it was opened less than a second ago.
  // `index`: whether a folder may stand for its index file here.
  std::optional<OpenedFile> find(const std::filesystem::path& full, bool index) {
    const std::string_view key(full.native());
    Shard& shard = shard_for(key);
    std::lock_guard lock(shard.mutex);
    return shard.find(key, index, Clock::now());
  }

  // Keeps `file`, which `full` named, open beside the response that sends
  // it.
  void keep(const std::filesystem::path& full, const OpenedFile& file) {
    const std::string_view key(full.native());
    Shard& shard = shard_for(key);
    // Closed after the lock is let go, so that other workers do not wait
    // for the system to close them.
    std::vector<std::shared_ptr<const UniqueFd>> evicted;
    std::lock_guard lock(shard.mutex);
    shard.keep(key, file, Clock::now(), evicted);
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
              std::vector<std::shared_ptr<const UniqueFd>>& evicted) {
      if (const auto it = by_path.find(key); it != by_path.end()) {
        evicted.push_back(it->second->fd);
        erase(it);
      }
      while (by_path.size() >= ENTRIES / SHARDS) {
        evicted.push_back(order.front().fd);
        erase(by_path.find(order.front().key));
      }
      order.push_back(Entry{std::string(key), file.path, file.body.fd.shared(), file.body.size, now});
      by_path.emplace(order.back().key, std::prev(order.end()));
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

  Shard& shard_for(std::string_view key) {
    return shards_[std::hash<std::string_view>{}(key) % SHARDS];
  }

  std::array<Shard, SHARDS> shards_;
};

}  // namespace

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
    std::optional<Opened> cached = open_target_if_cached(full, index);
    Opened opened;
    if (cached) {
      opened = std::move(*cached);
    } else {
      // Named: g++ 12 destroys the captures of a lambda temporary inside a
      // co_await twice.
      auto open = [full = std::move(full), index]() mutable {
        return open_target(std::move(full), index);
      };
      opened = co_await rt->blocking(std::move(open));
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
