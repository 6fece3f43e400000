#pragma once
// A handler that answers GET requests with files below one folder.

#include "http/route.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace http {

struct FileServerOptions {
  // A request for a folder answers with the folder's "index.html".
  bool index = false;
};

class FileServer {
 public:
  static constexpr int DEFAULT_RANK = 10;
  static constexpr const char* INDEX_FILE = http::INDEX_FILE;

  // `root` must be an existing directory now: otherwise the problem is
  // logged and a fatal error raised, since every request would fail later.
  explicit FileServer(std::filesystem::path root, FileServerOptions options = {});

  FileServer& rank(int rank) noexcept {
    rank_ = rank;
    return *this;
  }

  // The route that serves "/<path..>" below the base it is mounted at.
  Route route() const;
  operator Route() const { return route(); }

 private:
  std::filesystem::path root_;
  FileServerOptions options_;
  int rank_ = DEFAULT_RANK;
};

// Files the servers keep open between requests at most, for a process that
// may hold `descriptor_limit` descriptors: a small share of the budget, so
// that the rest stays free for connections and for the libraries the
// program runs beside the server (a GUI toolkit aborts the process when it
// cannot make a descriptor). Read from the limit in force when the server
// starts serving.
std::size_t open_file_cache_capacity(std::uint64_t descriptor_limit) noexcept;

// The path below the folder that decoded request segments name, or nothing
// when a segment is refused: one that begins with "." or "*", ends with ":",
// "<" or ">", or holds "/", a backslash, ":" or a NUL byte. A ".." removes
// the segment kept before it and never climbs above the folder.
// Given as text, its segments joined with "/": what a long target costs is
// then known before a path of thousands of parts is made from it.
std::optional<std::string> relative_file_name(std::span<const std::string> segments);

}  // namespace http
