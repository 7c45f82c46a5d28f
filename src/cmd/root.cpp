#include "cmd/root.h"

#include "core/exit.h"

namespace vq::cmd {

void Execute(int, char**) { core::Exit(0); }

}  // namespace vq::cmd
