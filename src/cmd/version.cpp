/*
 * Prints the full version string and a newline to standard output.
 */
#include <iostream>

#include "cmd/commands.h"
#include "version/version.h"

namespace vq::cmd {

void versionCommand() { std::cout << version::FullVersion() << "\n"; }

}  // namespace vq::cmd
