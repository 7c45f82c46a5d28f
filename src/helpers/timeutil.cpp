#include "helpers/timeutil.h"

#include <ctime>

namespace vq::helpers {

namespace {
// Taken while static objects are built, before main runs.
const auto processStart = std::chrono::steady_clock::now();
}  // namespace

int64_t StartOfTheDayUnixTimestamp(core::SysTime now) {
    std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(now));
    std::tm tm{};
    localtime_r(&t, &tm);
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;  // midnight may lie on the other side of a daylight-saving change
    return static_cast<int64_t>(std::mktime(&tm));
}

int64_t StartOfTheDayUnixTimestamp() { return StartOfTheDayUnixTimestamp(std::chrono::system_clock::now()); }

std::chrono::nanoseconds UpTime() { return std::chrono::steady_clock::now() - processStart; }

}  // namespace vq::helpers
