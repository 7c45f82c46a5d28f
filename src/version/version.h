// The build identity, fixed when the executable is built (CMake's VQ_BUILD_VERSION and
// VQ_BUILD_DATE). Constants; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "build_info.h"

namespace vq::version {

// "2.2.9-1": version, "-", package release.
inline constexpr std::string_view Version = VQ_BUILD_VERSION;
// ISO 8601 with the zone as +hhmm, "2026-08-18T14:26:38+0000".
inline constexpr std::string_view Date = VQ_BUILD_DATE;

// "version=<Version>, date=<Date>", as shown by the version command, at start-up and in reports.
std::string FullVersion();

}  // namespace vq::version
