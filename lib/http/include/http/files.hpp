#pragma once
// Opening files to answer with: at once on the calling worker when the
// kernel can find them in its caches, on the runtime's blocking threads
// otherwise.

#include "http/response.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace http {

namespace detail {
class OpenFileCache;
}

// The value of an operation that can fail with an I/O error.
template <class T>
using IoResult = support::Result<T, std::error_code>;

// What file operations need from the server that runs them: the runtime
// whose blocking threads may wait on the disk, and the server's cache of
// open files (if any), which is given back when the process is out of
// descriptors so that an existing file is not reported missing for want
// of one.
class Files {
 public:
  explicit Files(runtime::Runtime& rt, detail::OpenFileCache* cache = nullptr) noexcept
      : runtime_(&rt), cache_(cache) {}

  runtime::Runtime& runtime() const noexcept { return *runtime_; }
  detail::OpenFileCache* cache() const noexcept { return cache_; }
  // Closes the files the cache keeps open; the number let go.
  std::size_t release_cached() const noexcept;

 private:
  runtime::Runtime* runtime_;
  detail::OpenFileCache* cache_;
};

// An opened regular file, ready to be sent.
struct OpenedFile {
  std::filesystem::path path;
  FileBody body;
};

// Status 200, content type from the file's extension, the file as body.
Response respond_file(OpenedFile file);

// Opens a regular file for reading; an error when it is missing,
// unreadable or not a regular file. Tries once more after giving back the
// cache's files when the process is out of descriptors.
runtime::Task<IoResult<OpenedFile>> open_file_response(const Files& files,
                                                       std::filesystem::path path);

// Reads a whole file on the blocking threads as UTF-8 text; an error when
// it is missing, unreadable, not a regular file or not UTF-8.
runtime::Task<IoResult<std::string>> read_file_to_string(const Files& files,
                                                         std::filesystem::path path);

// The opened target of a request for `path`: a regular file, or for a
// folder its index file when `index` allows, or `folder` set when the
// folder has no stand-in.
struct OpenedTarget {
  IoResult<OpenedFile> file = std::make_error_code(std::errc::no_such_file_or_directory);
  bool folder = false;
};
runtime::Task<OpenedTarget> open_target(const Files& files, std::filesystem::path path, bool index);

// The file a folder stands for.
inline constexpr const char* INDEX_FILE = "index.html";

// EMFILE or ENFILE: the process or the system has no descriptor to spare.
inline bool out_of_descriptors(const std::error_code& ec) noexcept {
  return ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system;
}

}  // namespace http
