#include "http/response.hpp"

#include "open_files.hpp"

#include "runtime/fatal.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace http {
namespace {

struct TypeEntry {
  std::string_view extension;
  std::string_view type;
};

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

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::error_code last_error() { return {errno, std::system_category()}; }

// O_NONBLOCK: opening a FIFO would otherwise wait for a writer; it has no
// effect on reading a regular file.
constexpr int OPEN_FLAGS = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// Opens `path` read-only and makes sure it is a regular file: opening a
// directory succeeds on POSIX, reading it later would not.
int open_regular(const std::filesystem::path& path, std::error_code& ec, off_t* size) {
  const int fd = ::open(path.c_str(), OPEN_FLAGS);
  if (fd < 0) {
    ec = last_error();
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ec = last_error();
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ec = std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory
                                                  : std::errc::invalid_argument);
    ::close(fd);
    return -1;
  }
  if (size) *size = st.st_size;
  return fd;
}

// Bytes of a freshly opened file brought into the page cache ahead of
// sending; the kernel reads further ahead on its own as sending proceeds.
constexpr off_t READ_AHEAD = 2 * 1024 * 1024;

// Set once the kernel has refused openat2: every open then takes the
// blocking threads. TAVRO_BLOCKING_OPENS sets it from the start, so that
// tests can run that path on kernels that never refuse.
std::atomic<bool> openat2_missing{[] {
  const char* v = std::getenv("TAVRO_BLOCKING_OPENS");
  return v && *v && std::string_view(v) != "0";
}()};

runtime::Runtime& current_runtime() {
  runtime::Runtime* rt = runtime::Runtime::current();
  if (!rt) runtime::fatal("file operations must run on a runtime worker thread");
  return *rt;
}

}  // namespace

std::string_view content_type_for(std::string_view file_name) noexcept {
  const auto dot = file_name.rfind('.');
  const auto slash = file_name.find_last_of("/\\");
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return {};
  const std::string_view ext = file_name.substr(dot + 1);
  for (const auto& entry : CONTENT_TYPES) {
    if (iequals(ext, entry.extension)) return entry.type;
  }
  return {};
}

Response error_response(unsigned status) {
  const std::string_view reason = bhttp::obsolete_reason(bhttp::int_to_status(status));
  StringResponse res{bhttp::int_to_status(status), 11};
  if (res.result() == bhttp::status::unknown) res.result(status);
  res.set(bhttp::field::content_type, "text/html; charset=utf-8");
  res.body() = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>{0} {1}</title></head>\n"
      "<body><h1>{0} {1}</h1></body>\n</html>\n",
      status, reason);
  res.prepare_payload();
  return Response(std::move(res));
}

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

IoResult<OpenedFile> open_file_sync(std::filesystem::path path) {
  IoResult<OpenedFile> result;
  off_t size = 0;
  const int fd = open_regular(path, result.error, &size);
  if (fd < 0) return result;
  ::readahead(fd, 0, static_cast<std::size_t>(std::min(size, READ_AHEAD)));
  result.value.emplace(OpenedFile{std::move(path), FileBody{UniqueFd(fd), static_cast<std::uint64_t>(size)}});
  return result;
}

std::optional<IoResult<CachedOpen>> open_if_cached(const std::filesystem::path& path,
                                                   int dir_fd) noexcept {
  if (openat2_missing.load(std::memory_order_relaxed)) return std::nullopt;
  struct open_how how {};
  how.flags = OPEN_FLAGS;
  how.resolve = RESOLVE_CACHED;
  const int fd = static_cast<int>(
      ::syscall(SYS_openat2, dir_fd >= 0 ? dir_fd : AT_FDCWD, path.c_str(), &how, sizeof how));
  IoResult<CachedOpen> result;
  if (fd < 0) {
    const int err = errno;
    // Found missing in the cache: as sure an answer as a full lookup. Out
    // of descriptors: a full lookup would need one too.
    if (err == ENOENT || err == ENOTDIR || err == EMFILE || err == ENFILE) {
      result.error = {err, std::system_category()};
      return result;
    }
    if (err == ENOSYS || err == EPERM) openat2_missing.store(true, std::memory_order_relaxed);
    // EAGAIN (not cached) and everything else: the full lookup decides.
    return std::nullopt;
  }
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::nullopt;
  result.value.emplace(CachedOpen{std::move(owned), static_cast<std::uint64_t>(st.st_size),
                                  S_ISDIR(st.st_mode)});
  return result;
}

namespace {

runtime::Task<IoResult<OpenedFile>> open_file_once(std::filesystem::path path) {
  if (auto cached = open_if_cached(path)) {
    IoResult<OpenedFile> result;
    if (!*cached) {
      result.error = cached->error;
    } else if ((*cached)->directory) {
      result.error = std::make_error_code(std::errc::is_a_directory);
    } else {
      result.value.emplace(OpenedFile{std::move(path), FileBody{std::move((*cached)->fd), (*cached)->size}});
    }
    co_return result;
  }
  runtime::Runtime& rt = current_runtime();
  // Named: g++ 12 destroys the captures of a lambda temporary inside a
  // co_await twice.
  auto open = [path = std::move(path)]() mutable { return open_file_sync(std::move(path)); };
  co_return co_await rt.blocking(std::move(open));
}

runtime::Task<IoResult<std::string>> read_file_once(std::filesystem::path path) {
  runtime::Runtime& rt = current_runtime();
  auto read = [path = std::move(path)] {
    IoResult<std::string> result;
    off_t size = 0;
    const int fd = open_regular(path, result.error, &size);
    if (fd < 0) return result;
    std::string text;
    text.reserve(static_cast<std::size_t>(size));
    char chunk[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result.error = last_error();
        ::close(fd);
        return result;
      }
      if (n == 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!is_valid_utf8(text)) {
      result.error = std::make_error_code(std::errc::illegal_byte_sequence);
      return result;
    }
    result.value.emplace(std::move(text));
    return result;
  };
  co_return co_await rt.blocking(std::move(read));
}

}  // namespace

// Both try once more after giving back the files the cache holds when the
// process is out of descriptors, so that an existing file is not reported
// missing for want of one.
runtime::Task<IoResult<OpenedFile>> open_file_response(std::filesystem::path path) {
  IoResult<OpenedFile> result = co_await open_file_once(path);
  if (result || !detail::out_of_descriptors(result.error)) co_return result;
  detail::release_cached_files();
  co_return co_await open_file_once(std::move(path));
}

Response respond_file(OpenedFile file) {
  StringResponse res{bhttp::status::ok, 11};
  const std::string_view type = content_type_for(file.path.filename().native());
  if (!type.empty()) res.set(bhttp::field::content_type, type);
  return Response(std::move(res), std::move(file.body));
}

runtime::Task<IoResult<std::string>> read_file_to_string(std::filesystem::path path) {
  IoResult<std::string> result = co_await read_file_once(path);
  if (result || !detail::out_of_descriptors(result.error)) co_return result;
  detail::release_cached_files();
  co_return co_await read_file_once(std::move(path));
}

Response respond_html(std::string text) {
  StringResponse res{bhttp::status::ok, 11};
  res.set(bhttp::field::content_type, "text/html; charset=utf-8");
  res.body() = std::move(text);
  res.prepare_payload();
  return Response(std::move(res));
}

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;  // no surrogates
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;  // nothing above U+10FFFF
    else return false;
    if (static_cast<std::size_t>(end - p) < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i < len; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += len;
  }
  return true;
}

}  // namespace http
