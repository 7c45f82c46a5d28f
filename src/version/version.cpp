/*
 * Formats the build's version and date into one line of text.
 */
#include "version/version.h"

#include <fmt/format.h>

namespace vq::version {

std::string FullVersion() { return fmt::format("version={}, date={}", Version, Date); }

}  // namespace vq::version
