#pragma once
// Results are values: a fallible operation returns Result<T>, which holds the
// value or a named Error. TRY(expr) yields the value or returns the error from
// the enclosing function, so a fallible call reads as one line.

#include <expected>
#include <utility>

#include "base/error.h"

namespace zox {

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for the error side of a Result.
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(error); }

namespace detail {
template <typename T>
T try_take(std::expected<T, Error>&& result) { return std::move(*result); }
inline void try_take(std::expected<void, Error>&&) {}
}  // namespace detail

}  // namespace zox

// GNU statement expression (g++ and clang): evaluates to the value of a
// Result<T>, or returns its error from the calling function.
#define TRY(expr)                                                        \
  ({                                                                     \
    auto zox_try_result_ = (expr);                                       \
    if (!zox_try_result_) return ::std::unexpected(zox_try_result_.error()); \
    ::zox::detail::try_take(std::move(zox_try_result_));                 \
  })
