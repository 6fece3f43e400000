#pragma once
// The one result type of the libraries: a value or the error that took its
// place.
//
// It is Boost's `result` under a name that must be looked at: dropping one
// unread is a compiler warning (an error in our builds), which keeps a
// failed step from passing silently. Errors are plain values (copyable, as
// Boost's type asks), never raised from a destructor; the caller decides
// whether a failure is fatal and says so in its own words.
//
// Read a value with `*r` or `r->` after checking `r` (or `has_value()`);
// `value()` throws and needs a `throw_exception_from_error` for E.

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <utility>

namespace support {

template <class T, class E = boost::system::error_code>
class [[nodiscard]] Result : public boost::system::result<T, E> {
  using Base = boost::system::result<T, E>;

 public:
  using Base::Base;
  Result(Base other) : Base(std::move(other)) {}
};

}  // namespace support
