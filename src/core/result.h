// Result<T>: a value or an Error. Status is the result of an operation that yields nothing.
// VQ_TRY(expr) returns the error of a failed Result from the enclosing function and otherwise
// yields its value, keeping call sites to one line.
#pragma once

#include <expected>
#include <utility>

#include "core/error.h"

namespace vq::core {

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return Fail(Error::New(std::move(message))); }
inline Status Ok() { return {}; }

}  // namespace vq::core

#define VQ_TRY(expr)                                                                        \
    ({                                                                                      \
        auto&& vq_try_result_ = (expr);                                                     \
        if (!vq_try_result_) return ::std::unexpected(::std::move(vq_try_result_).error()); \
        ::std::move(vq_try_result_).value();                                                \
    })
