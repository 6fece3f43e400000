#include "http/files.hpp"

#include "open_files.hpp"

#include "support/text.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace http {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// O_NONBLOCK: opening a FIFO would otherwise wait for a writer; it has no
// effect on reading a regular file.
constexpr int OPEN_FLAGS = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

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

// A file or folder opened for reading.
struct Node {
  UniqueFd fd;
  std::uint64_t size = 0;
  bool directory = false;
};

// Opens `path` (relative to `dir_fd` when given) only if that cannot wait
// on the disk: every step of the lookup is in the kernel's caches. Nothing
// when that is not known, so that the blocking open decides; otherwise a
// regular file or folder, or the error.
std::optional<IoResult<Node>> open_if_cached(const char* path, int dir_fd) noexcept {
  if (openat2_missing.load(std::memory_order_relaxed)) return std::nullopt;
  struct open_how how {};
  how.flags = OPEN_FLAGS;
  how.resolve = RESOLVE_CACHED;
  const int fd = static_cast<int>(::syscall(SYS_openat2, dir_fd, path, &how, sizeof how));
  if (fd < 0) {
    const int err = errno;
    // Found missing in the cache: as sure an answer as a full lookup. Out
    // of descriptors: a full lookup would need one too.
    if (err == ENOENT || err == ENOTDIR || err == EMFILE || err == ENFILE)
      return IoResult<Node>(std::error_code(err, std::system_category()));
    if (err == ENOSYS || err == EPERM) openat2_missing.store(true, std::memory_order_relaxed);
    // EAGAIN (not cached) and everything else: the full lookup decides.
    return std::nullopt;
  }
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::nullopt;
  return IoResult<Node>(Node{std::move(owned), static_cast<std::uint64_t>(st.st_size),
                             S_ISDIR(st.st_mode)});
}

// The full lookup, which may wait on the disk: for the blocking threads.
// Starts reading a regular file's first bytes into the page cache, so that
// sending it later waits less.
std::optional<IoResult<Node>> open_blocking(const char* path, int dir_fd) noexcept {
  const int fd = ::openat(dir_fd, path, OPEN_FLAGS);
  if (fd < 0) return IoResult<Node>(last_error());
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return IoResult<Node>(last_error());
  if (S_ISDIR(st.st_mode)) return IoResult<Node>(Node{std::move(owned), 0, true});
  // Not something that can be read to its end: a device, a FIFO, a socket.
  if (!S_ISREG(st.st_mode)) return IoResult<Node>(std::make_error_code(std::errc::invalid_argument));
  ::readahead(fd, 0, static_cast<std::size_t>(std::min<off_t>(st.st_size, READ_AHEAD)));
  return IoResult<Node>(Node{std::move(owned), static_cast<std::uint64_t>(st.st_size), false});
}

// The one way from a path to what answers it, whichever open is used;
// nothing when `open` cannot tell without the disk.
template <class Open>
std::optional<OpenedTarget> resolve(Open open, std::filesystem::path path, bool index) {
  std::optional<IoResult<Node>> node = open(path.c_str(), AT_FDCWD);
  if (!node) return std::nullopt;
  if (*node && (*node)->directory) {
    OpenedTarget target;
    if (!index) {
      target.folder = true;
      return target;
    }
    node = open(INDEX_FILE, (*node)->fd.get());
    if (!node) return std::nullopt;
    path /= INDEX_FILE;
    if (*node && (*node)->directory) {
      target.file = std::make_error_code(std::errc::is_a_directory);
      return target;
    }
  }
  OpenedTarget target;
  if (!*node) {
    target.file = node->error();
    return target;
  }
  target.file = OpenedFile{std::move(path), FileBody{std::move((*node)->fd), (*node)->size}};
  return target;
}

runtime::Task<OpenedTarget> open_target_once(const Files& files, const std::filesystem::path& path,
                                             bool index) {
  if (std::optional<OpenedTarget> cached = resolve(open_if_cached, path, index))
    co_return std::move(*cached);
  // Named: g++ 12 destroys the captures of a lambda temporary inside a
  // co_await twice.
  auto open = [path, index] { return std::move(*resolve(open_blocking, path, index)); };
  co_return co_await files.runtime().blocking(std::move(open));
}

runtime::Task<IoResult<std::string>> read_file_once(const Files& files,
                                                    const std::filesystem::path& path) {
  auto read = [path]() -> IoResult<std::string> {
    OpenedTarget target = std::move(*resolve(open_blocking, path, false));
    if (target.folder) return std::make_error_code(std::errc::is_a_directory);
    if (!target.file) return target.file.error();
    const int fd = target.file->body.fd.get();
    std::string text;
    text.reserve(static_cast<std::size_t>(target.file->body.size));
    char chunk[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return last_error();
      if (n == 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    if (!support::is_valid_utf8(text)) return std::make_error_code(std::errc::illegal_byte_sequence);
    return text;
  };
  co_return co_await files.runtime().blocking(std::move(read));
}

}  // namespace

std::size_t Files::release_cached() const noexcept { return cache_ ? cache_->release_all() : 0; }

// Each tries once more after giving back the files the cache holds when
// the process is out of descriptors, so that an existing file is not
// reported missing for want of one.

runtime::Task<OpenedTarget> open_target(const Files& files, std::filesystem::path path, bool index) {
  OpenedTarget target = co_await open_target_once(files, path, index);
  if (target.file || !out_of_descriptors(target.file.error())) co_return target;
  files.release_cached();
  co_return co_await open_target_once(files, path, index);
}

runtime::Task<IoResult<OpenedFile>> open_file_response(const Files& files,
                                                       std::filesystem::path path) {
  OpenedTarget target = co_await open_target(files, std::move(path), false);
  if (target.folder) co_return std::make_error_code(std::errc::is_a_directory);
  co_return std::move(target.file);
}

runtime::Task<IoResult<std::string>> read_file_to_string(const Files& files,
                                                         std::filesystem::path path) {
  IoResult<std::string> result = co_await read_file_once(files, path);
  if (result || !out_of_descriptors(result.error())) co_return result;
  files.release_cached();
  co_return co_await read_file_once(files, path);
}

}  // namespace http
