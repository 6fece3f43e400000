#pragma once
// What the file-opening helpers and the listener share with the cache of
// open files when the process runs out of descriptors.

#include <cstddef>
#include <system_error>

namespace http::detail {

// Lets go of every file the cache keeps open, so that an open or accept
// that failed for want of descriptors can try again; a file that a
// response is still sending closes once it is sent. The number let go.
std::size_t release_cached_files() noexcept;

// EMFILE or ENFILE: the process or the system has no descriptor to spare.
inline bool out_of_descriptors(const std::error_code& ec) noexcept {
  return ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system;
}

}  // namespace http::detail
