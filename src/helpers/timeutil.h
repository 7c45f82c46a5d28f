// Time helpers: the start of the current day in the host's zone and the process's up-time.
// Pure functions, any thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/gofmt.h"

namespace vq::helpers {

// Unix seconds of today's 00:00:00 in the host's local time zone.
int64_t StartOfTheDayUnixTimestamp();
// The same for the day that holds `now`.
int64_t StartOfTheDayUnixTimestamp(core::SysTime now);

// The time since the process started.
std::chrono::nanoseconds UpTime();

}  // namespace vq::helpers
