// The command tree of ve-quarantine and the start-up objects shared by its commands.
#pragma once

namespace vq::cmd {

// Builds the tree, starts the signal watcher, runs the chosen command and exits the process.
[[noreturn]] void Execute(int argc, char** argv);

}  // namespace vq::cmd
