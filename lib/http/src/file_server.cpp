#include "http/file_server.hpp"

#include "open_files.hpp"

#include "runtime/fatal.hpp"

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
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

struct Settings {
  std::filesystem::path root;
  bool index;
};

runtime::Task<Outcome> serve_file(const Settings& settings, Request& request) {
  const std::optional<std::string>& rel = request.tail_file_name();
  if (!rel) co_return Outcome::forward();
  // A name the system refuses to look up anyway: said without making and
  // copying a path of thousands of parts for each open it would take.
  if (settings.root.native().size() + 1 + rel->size() >= PATH_MAX) {
    log::warn("I/O Error: {}", std::make_error_code(std::errc::filename_too_long).message());
    co_return Outcome::forward();
  }
  const Files& files = request.files();
  detail::OpenFileCache* cache = files.cache();
  std::filesystem::path full = rel->empty() ? settings.root : settings.root / *rel;
  if (cache) {
    if (std::optional<OpenedFile> kept = cache->find(full, settings.index))
      co_return Outcome::success(respond_file(std::move(*kept)));
  }
  OpenedTarget opened = co_await open_target(files, full, settings.index);
  if (opened.folder) co_return Outcome::forward();
  if (!opened.file) {
    log::warn("I/O Error: {}", opened.file.error().message());
    // An existing file must not pass for a missing one because the process
    // is out of descriptors (even after the cache gave its files back): say
    // that the server is busy.
    if (out_of_descriptors(opened.file.error())) co_return Outcome::failure(503);
    co_return Outcome::forward();
  }
  if (cache) cache->keep(full, *opened.file);
  co_return Outcome::success(respond_file(std::move(*opened.file)));
}

}  // namespace

std::size_t open_file_cache_capacity(std::uint64_t descriptor_limit) noexcept {
  // A quarter of the budget, and never more than a thousand files: beyond
  // that, a file asked for again within its second is rare anyway.
  constexpr std::uint64_t MOST = 1024;
  return static_cast<std::size_t>(std::min<std::uint64_t>(descriptor_limit / 4, MOST));
}

std::optional<std::string> relative_file_name(std::span<const std::string> segments) {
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
  // Joined as text: appending the segments to a path one by one parses
  // it again each time, which counts for a target of thousands.
  std::size_t length = 0;
  for (std::string_view seg : kept) length += seg.size() + 1;
  std::string joined;
  joined.reserve(length);
  for (std::string_view seg : kept) {
    if (!joined.empty()) joined.push_back('/');
    joined.append(seg);
  }
  return joined;
}

const std::optional<std::string>& Request::tail_file_name() {
  if (!tail_file_name_ || tail_file_name_->tail_start != tail_start_)
    tail_file_name_ = TailFileName{tail_start_, relative_file_name(tail())};
  return tail_file_name_->name;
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
  // The coroutine takes the settings by reference: they live in the
  // handler, which the server keeps for as long as it serves.
  route.handler = [settings = std::make_shared<const Settings>(Settings{root_, options_.index})](
                      Request& request) { return serve_file(*settings, request); };
  return route;
}

}  // namespace http
