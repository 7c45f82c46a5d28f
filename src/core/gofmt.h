// Text forms shared with the service's wire formats and messages: quoted strings (%q),
// lists as "[a b]" (%v), durations as "1h0m0s" / "350ms" and their parser, and time texts.
// Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vq::core {

// A text in double quotes with Go-style escapes (\n, \t, \xNN, \uNNNN, \UNNNNNNNN, \", \\):
// what is not printable (IsPrint) is escaped, and each byte of invalid UTF-8 becomes \xNN.
std::string Quote(std::string_view s);

// Items separated by single blanks inside square brackets.
std::string ListV(const std::vector<std::string>& items);

// "0s", "350ms", "1.5µs", "1h0m0s", "-2m3.5s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Go's duration syntax: [-+]? then one or more of number[.fraction]unit with units ns, us
// (µs, μs), ms, s, m, h; "0" alone is zero. Errors read like Go's:
// `time: invalid duration "x"`, `time: missing unit in duration "x"`, `time: unknown unit ...`,
// where the quoted text shows every byte outside printable ASCII as \xNN.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

using SysTime = std::chrono::system_clock::time_point;

// A time in its calendar parts, in UTC or the host's zone, with the fraction of its second
// (floored: a time just before a second belongs to that earlier second) and the zone's offset
// east of UTC in seconds. The one break-down of the service: every text form of a time uses it.
struct CalendarTime {
    std::tm tm{};
    int64_t nanos = 0;
    long offsetSeconds = 0;
};
CalendarTime BreakDown(SysTime t, bool utc);

// "2006-01-02 15:04:05.999999999 -0700 MST" (fraction trimmed of trailing zeros), in UTC or
// the host's local zone.
std::string GoTimeString(SysTime t, bool utc = false);
// "2006-01-02T15:04:05Z07:00".
std::string RFC3339(SysTime t, bool utc = false);

}  // namespace vq::core
