/*
 * Turns query text into integers and switches in two layers. ParseSigned does the strict
 * conversion and hands failure back as a result, while ParseInt and ParseBoolean serve callers
 * that want a plain value: they settle empty text first, then log a malformed one through the
 * caller's logger and fall back to zero or false. Nothing is kept between calls.
 */
#include "apiserver/util/parse.h"

#include <charconv>
#include <string>

#include "core/gofmt.h"
#include "helpers/strings.h"

namespace vq::apiserver::util {

namespace log = instr::log;

std::string NumError(std::string_view fn, std::string_view value, std::string_view reason) {
    return std::string(fn) + ": parsing " + core::Quote(value) + ": " + std::string(reason);
}

core::Result<int64_t> ParseSigned(std::string_view value, std::string_view fn) {
    std::string_view digits = value;
    bool plus = !digits.empty() && digits[0] == '+';
    if (plus) digits.remove_prefix(1);  // from_chars takes "-" but not "+"
    int64_t v = 0;
    std::errc ec = std::errc::invalid_argument;
    // Rejects "+-5": with the plus cut off, from_chars would read the rest as -5. A lone "+"
    // leaves no digits and stays invalid syntax.
    if (!digits.empty() && !(plus && digits[0] == '-')) {
        // from_chars stops at the first character it can't use and still reports success, so "12x"
        // gives 12 with r.ptr at the "x"; the text counts as a number only when r.ptr has reached
        // its end.
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
        if (r.ec == std::errc::result_out_of_range) ec = r.ec;
        else if (r.ec == std::errc{} && r.ptr == digits.data() + digits.size()) ec = std::errc{};
    }
    if (ec == std::errc{}) return v;
    return core::Fail(NumError(fn, value, ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
}

int64_t ParseInt(std::string_view value, std::string_view name, const log::Logger& logger) {
    if (value.empty()) return 0;
    auto v = ParseSigned(value, "ParseInt");
    if (v) return *v;
    logger.Error("failed to convert param to int",
                 {log::String("param", std::string(name)), log::String("paramValue", std::string(value)),
                  log::String("error", v.error().Message())});
    return 0;
}

int64_t ParseInt64(std::string_view value, std::string_view name, const log::Logger& logger) {
    return ParseInt(value, name, logger);
}

bool ParseBoolean(std::string_view value, std::string_view name, const log::Logger& logger) {
    if (value.empty()) return false;
    std::string lower = helpers::Lower(value);
    if (lower == "1" || lower == "t" || lower == "true") return true;
    if (lower == "0" || lower == "f" || lower == "false") return false;
    logger.Error("failed to convert param to bool",
                 {log::String("param", std::string(name)), log::String("paramValue", std::string(value)),
                  log::String("error", NumError("ParseBool", value, "invalid syntax"))});
    return false;
}

}  // namespace vq::apiserver::util
