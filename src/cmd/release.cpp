#include "cmd/commands.h"

namespace vq::cmd {

std::string releaseCommand(bool) { return "release is not available in this build"; }

}  // namespace vq::cmd
