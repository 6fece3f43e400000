#pragma once
// Writing to a descriptor without the C library's buffers, for paths that
// must work when little else does (fatal reports, the log writer).

#include <string_view>

namespace support {

// Writes all of `text` to `fd`, going on after interruptions and short
// writes, and waiting as a blocking write would when the descriptor was
// left non-blocking. Returns false when the descriptor refuses (closed, broken pipe,
// no space): the rest is dropped, since there is nowhere better to say so.
bool write_all(int fd, std::string_view text) noexcept;

}  // namespace support
