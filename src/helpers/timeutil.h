// Time helpers: the start of the current day in the host's zone, the process's up-time and the
// UTC date-and-time text that the databases store.
// Pure functions, any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include "core/gofmt.h"
#include "core/result.h"

namespace vq::helpers {

// Unix seconds of today's 00:00:00 in the host's local time zone.
int64_t StartOfTheDayUnixTimestamp();
// The same for the day that holds `now`.
int64_t StartOfTheDayUnixTimestamp(core::SysTime now);

// A stored UTC time ("2025-05-01 12:00:00"; a "T", fractions and a "Z" or "+00:00" are
// accepted too) and back to the stored form, whole seconds.
core::Result<core::SysTime> ParseStoredDateTime(const std::string& text);
std::string FormatStoredDateTime(core::SysTime t);

// Where a time is broken down into its calendar parts.
enum class Zone {
    UTC,
    Local,  // the host's zone
};

// A time in its calendar parts (core::BreakDown), in the given zone.
using core::CalendarTime;
CalendarTime BreakDown(core::SysTime t, Zone zone);

// The time as RFC 3339 text with `digits` digits of fraction (3 or 6), floored: "Z" in UTC,
// otherwise the offset as "+hhmm" ("Z" where the host's zone is UTC at that time). The log's
// time ("2025-05-01T14:00:00.123+0200") and the crash reports' ("2025-05-01T12:00:00.123456Z").
std::string FormatTimestamp(core::SysTime t, int digits, Zone zone);

// The time since the process started.
std::chrono::nanoseconds UpTime();

}  // namespace vq::helpers
