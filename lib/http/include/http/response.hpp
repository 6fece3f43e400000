#pragma once
// Responses and the helpers routes build them with.

#include "support/text.hpp"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// A response: a header and a text body, or a header and a file. Handlers
// leave the framing alone: the connection sets the length of every answer
// (the text's or the file's size) as it sends it.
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

// Status 200, "text/html; charset=utf-8", the text as body.
Response respond_html(std::string text);

// Kept for callers outside this library until they use the shared helper.
inline bool is_valid_utf8(std::string_view text) noexcept { return support::is_valid_utf8(text); }

}  // namespace http
