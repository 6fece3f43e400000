#include "http/file_server.hpp"

#include "runtime/fatal.hpp"

#include <sys/stat.h>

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
    co_return Outcome::success(respond_file(std::move(*opened.file)));
  };
  return route;
}

}  // namespace http
