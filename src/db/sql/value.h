// Values bound to statement parameters (Arg) and read from result columns (Value): NULL, a
// 64-bit integer, a double, text or bytes. Plain values, safe to copy between threads.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace vq::db::sql {

using Blob = std::vector<uint8_t>;
using Value = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;

class Arg {
public:
    Arg() : v_(nullptr) {}
    Arg(std::nullptr_t) : v_(nullptr) {}
    Arg(bool b) : v_(int64_t{b ? 1 : 0}) {}
    template <typename T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    Arg(T v) : v_(static_cast<int64_t>(v)) {}
    template <std::floating_point T>
    Arg(T v) : v_(static_cast<double>(v)) {}
    Arg(const char* s) : v_(s ? Value(std::string(s)) : Value(nullptr)) {}
    Arg(std::string s) : v_(std::move(s)) {}
    Arg(std::string_view s) : v_(std::string(s)) {}
    Arg(const Blob& b) : v_(b) {}
    Arg(Blob&& b) : v_(std::move(b)) {}
    Arg(Value v) : v_(std::move(v)) {}
    template <typename T>
    Arg(const std::optional<T>& o) : v_(o ? Arg(*o).v_ : Value(nullptr)) {}

    const Value& value() const { return v_; }

private:
    Value v_;
};

}  // namespace vq::db::sql
