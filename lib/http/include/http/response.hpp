#pragma once
// Responses and the helpers routes build them with.

#include "runtime/runtime.hpp"

#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace http {

namespace bhttp = boost::beast::http;

using StringResponse = bhttp::response<bhttp::string_body>;
// File bodies are read from the open file while the response is sent.
using FileResponse = bhttp::response<bhttp::file_body>;

class Response {
 public:
  Response(StringResponse message) : message_(std::move(message)) {}
  Response(FileResponse message) : message_(std::move(message)) {}

  bhttp::response_header<>& header() {
    return std::visit([](auto& m) -> bhttp::response_header<>& { return m.base(); }, message_);
  }
  unsigned status() { return header().result_int(); }

  std::variant<StringResponse, FileResponse>& message() { return message_; }

 private:
  std::variant<StringResponse, FileResponse> message_;
};

// The content type for a file name's extension, matched without regard to
// ASCII letter case; empty when the extension is unknown.
std::string_view content_type_for(std::string_view file_name) noexcept;

// The standard answer for an error status: a small HTML page.
Response error_response(unsigned status);

// An opened file, ready to be sent.
struct OpenedFile {
  std::filesystem::path path;
  bhttp::file_body::value_type body;
};

// The value of an operation that can fail with an I/O error.
template <class T>
struct IoResult {
  std::optional<T> value;
  std::error_code error;

  explicit operator bool() const noexcept { return value.has_value(); }
  T& operator*() { return *value; }
};

// Opens a regular file for reading on the calling thread: for code that
// already runs on the blocking threads.
IoResult<OpenedFile> open_file_sync(std::filesystem::path path);

// Opens a regular file for reading on the runtime's blocking threads; an
// error when it is missing, unreadable or not a regular file. Must be
// awaited on a runtime worker.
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
