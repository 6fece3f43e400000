#pragma once
// Responses and the helpers routes build them with.

#include "runtime/runtime.hpp"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace http {

namespace bhttp = boost::beast::http;

using StringResponse = bhttp::response<bhttp::string_body>;

// Owns an open file descriptor.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// An open file descriptor that several owners may hold at once; it is
// closed when the last one lets go. Sharing is safe for response bodies
// because they are sent at explicit offsets, never through the file's own
// position.
class SharedFd {
 public:
  SharedFd() noexcept = default;
  SharedFd(UniqueFd fd)
      : fd_(fd ? std::make_shared<const UniqueFd>(std::move(fd)) : nullptr) {}
  explicit SharedFd(std::shared_ptr<const UniqueFd> fd) noexcept : fd_(std::move(fd)) {}

  int get() const noexcept { return fd_ ? fd_->get() : -1; }
  explicit operator bool() const noexcept { return get() >= 0; }
  const std::shared_ptr<const UniqueFd>& shared() const noexcept { return fd_; }

 private:
  std::shared_ptr<const UniqueFd> fd_;
};

// A file sent as a response body straight from the kernel's page cache.
struct FileBody {
  SharedFd fd;
  std::uint64_t size = 0;
};

// A response: a header and a text body, or a header and a file. A file
// response carries no Content-Length field; the server writes the file's
// size as it sends it.
class Response {
 public:
  Response(StringResponse message) : message_(std::move(message)) {}
  Response(StringResponse header, FileBody file)
      : message_(std::move(header)), file_(std::move(file)) {}

  bhttp::response_header<>& header() noexcept { return message_.base(); }
  unsigned status() noexcept { return message_.result_int(); }

  // The header and, unless this is a file response, the body.
  StringResponse& message() noexcept { return message_; }
  // The file to send after the header; null for a text response.
  FileBody* file() noexcept { return file_ ? &*file_ : nullptr; }

 private:
  StringResponse message_;
  std::optional<FileBody> file_;
};

// The content type for a file name's extension, matched without regard to
// ASCII letter case; empty when the extension is unknown.
std::string_view content_type_for(std::string_view file_name) noexcept;

// The standard answer for an error status: a small HTML page.
Response error_response(unsigned status);

// An opened regular file, ready to be sent.
struct OpenedFile {
  std::filesystem::path path;
  FileBody body;
};

// The value of an operation that can fail with an I/O error.
template <class T>
struct IoResult {
  std::optional<T> value;
  std::error_code error;

  explicit operator bool() const noexcept { return value.has_value(); }
  T& operator*() { return *value; }
  T* operator->() { return &*value; }
};

// Opens a regular file for reading on the calling thread, which may wait on
// the disk: for code that already runs on the blocking threads. Starts
// reading the file's first bytes into the page cache, so that sending it
// later waits less.
IoResult<OpenedFile> open_file_sync(std::filesystem::path path);

// Opens `path` on the calling thread only if that cannot wait on the disk:
// every step of the lookup is in the kernel's caches. Nothing when that is
// not known (the caller then opens it on the blocking threads); otherwise
// the opened file descriptor of a regular file or a folder, or the error.
struct CachedOpen {
  UniqueFd fd;
  std::uint64_t size = 0;
  bool directory = false;
};
std::optional<IoResult<CachedOpen>> open_if_cached(const std::filesystem::path& path,
                                                   int dir_fd = -1) noexcept;

// Opens a regular file for reading: at once when the lookup is cached,
// otherwise on the runtime's blocking threads; an error when it is missing,
// unreadable or not a regular file. Must be awaited on a runtime worker.
runtime::Task<IoResult<OpenedFile>> open_file_response(std::filesystem::path path);

// Status 200, content type from the file's extension, the file as body.
Response respond_file(OpenedFile file);

// Reads a whole file on the runtime's blocking threads as UTF-8 text; an
// error when it is missing, unreadable, not a regular file or not UTF-8.
runtime::Task<IoResult<std::string>> read_file_to_string(std::filesystem::path path);

// Status 200, "text/html; charset=utf-8", the text as body.
Response respond_html(std::string text);

bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace http
