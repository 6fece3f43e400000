/*
 * Builds HTTP/1.1 responses: an HTML error page for a status code, a file body whose Content-Type
 * is looked up from the file's extension, and a ready HTML page. content_type_for searches a fixed
 * extension table without regard to case, and UniqueFd closes a descriptor it owns when it takes
 * another.
 */
#include "http/response.hpp"

#include "http/files.hpp"

#include "support/text.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <array>
#include <utility>

namespace http {
namespace {

// One lower-case extension without its dot, and the Content-Type sent for it.
struct TypeEntry {
  std::string_view extension;
  std::string_view type;
};

// Searched front to back. The declared count must be at least the number of entries, or this does
// not compile.
constexpr std::array<TypeEntry, 41> CONTENT_TYPES{{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"cjs", "text/javascript"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"wasm", "application/wasm"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"apng", "image/apng"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
    {"cur", "image/x-icon"},
    {"bmp", "image/bmp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"eot", "application/vnd.ms-fontobject"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"opus", "audio/ogg"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},
    {"flac", "audio/flac"},
    {"weba", "audio/webm"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"txt", "text/plain; charset=utf-8"},
    {"xml", "text/xml; charset=utf-8"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
}};

}  // namespace

// Only a dot after the last '/' or '\' starts an extension: "photo.JPG" gives image/jpeg, while
// "v1.2/readme" and "file." give an empty view, which callers take as no Content-Type.
std::string_view content_type_for(std::string_view file_name) noexcept {
  const auto dot = file_name.rfind('.');
  const auto slash = file_name.find_last_of("/\\");
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return {};
  const std::string_view ext = file_name.substr(dot + 1);
  for (const auto& entry : CONTENT_TYPES) {
    if (support::iequals_ascii(ext, entry.extension)) return entry.type;
  }
  return {};
}

Response error_response(unsigned status) {
  const std::string_view reason = bhttp::obsolete_reason(bhttp::int_to_status(status));
  // 11 is HTTP/1.1. A code the library has no name for converts to status::unknown; result(status)
  // then sets the number itself, so the code sent is still the one asked for.
  StringResponse res{bhttp::int_to_status(status), 11};
  if (res.result() == bhttp::status::unknown) res.result(status);
  res.set(bhttp::field::content_type, "text/html; charset=utf-8");
  // {0} is the number and {1} the reason, each used in both the title and the heading.
  res.body() = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>{0} {1}</title></head>\n"
      "<body><h1>{0} {1}</h1></body>\n</html>\n",
      status, reason);
  return Response(std::move(res));
}

void UniqueFd::reset(int fd) noexcept {
  // A negative value means nothing is owned; the old descriptor is closed before the new one is
  // taken, so reset(-1) just closes.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Response respond_file(OpenedFile file) {
  StringResponse res{bhttp::status::ok, 11};
  // The type comes from the file name alone; when the table has no entry the header is left out.
  const std::string_view type = content_type_for(file.path.filename().native());
  if (!type.empty()) res.set(bhttp::field::content_type, type);
  return Response(std::move(res), std::move(file.body));
}

Response respond_html(std::string text) {
  StringResponse res{bhttp::status::ok, 11};
  res.set(bhttp::field::content_type, "text/html; charset=utf-8");
  res.body() = std::move(text);
  return Response(std::move(res));
}

}  // namespace http
