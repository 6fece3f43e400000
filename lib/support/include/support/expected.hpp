#pragma once
// The former name of support::Result, kept only until its last users move
// over; write new code against support/result.hpp.

#include "support/result.hpp"

namespace support {

template <class T, class E>
using Expected = Result<T, E>;

}  // namespace support
