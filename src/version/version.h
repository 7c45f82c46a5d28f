// The build identity, fixed when the executable is built.
#pragma once

#include <string>

#include "build_info.h"

namespace vq::version {

inline constexpr const char* kBuildVersion = VQ_BUILD_VERSION;
inline constexpr const char* kBuildDate = VQ_BUILD_DATE;

// "version=%s, date=%s" with the build version and date.
inline std::string FullVersion() { return std::string("version=") + kBuildVersion + ", date=" + kBuildDate; }

}  // namespace vq::version
