// Time helpers: the start of the current day in the host's zone, the process's up-time and the
// UTC date-and-time text that the databases store.
// Pure functions, any thread.
#pragma once

#include <chrono>
#include <cstdint>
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

// The time since the process started.
std::chrono::nanoseconds UpTime();

}  // namespace vq::helpers
