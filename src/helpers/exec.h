// Runs an outside program from an argument vector (never through a shell) and collects its
// standard output and standard error. CommandRunner is the seam that callers take, so tests can
// put a double in its place; CommandRunnerImpl may be used from many threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace vq::helpers {

struct Command {
    // The program, run as given: no search in PATH, no shell.
    std::string path{};
    // Arguments after the program name.
    std::vector<std::string> args{};
    // The child's standard input: /dev/null unless one of these is set. stdinData is written to
    // the child and its end closed; it is not copied (a message can be large) and must outlive
    // Run. stdinFd (left open, still owned by the caller) is handed to the child as it is.
    // stdinFd wins when both are set.
    std::optional<std::string_view> stdinData{};
    int stdinFd = -1;
    // At this limit the program (and every process of its group) is killed with SIGKILL.
    // Zero: no limit of its own; the context's end kills it the same way.
    std::chrono::nanoseconds timeLimit{0};
};

struct CommandResult {
    std::string stdoutText;
    std::string stderrText;
    // The exit status; -1 when the program was killed by a signal or never ran.
    int exitCode = -1;
    // Unset on exit status 0. Otherwise "exit status 3", "signal: killed", "wait: <reason>" when
    // the exit status could not be collected (SIGCHLD ignored),
    // "fork/exec <path>: <reason>" when it could not be started, or the context's error when
    // the context had ended before the start.
    std::optional<core::Error> err;
};

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    virtual CommandResult Run(const core::Context& ctx, const Command& cmd) = 0;
};

// posix_spawn based runner. The child starts in a process group of its own, with an empty
// signal mask, the default disposition of every standard signal (SIGPIPE included) and no
// descriptor of ours beyond its three standard ones. Both output pipes are drained together, so a chatty stderr never
// stalls stdout. After a kill the remaining output is drained for at most a second, so a
// grandchild that escaped the group cannot hold the caller. Every child runs under the
// process's ChildGuard: should this process end first, however it ends, the child's group is
// killed before the child can read the end of its input.
class CommandRunnerImpl : public CommandRunner {
public:
    CommandResult Run(const core::Context& ctx, const Command& cmd) override;
};

std::shared_ptr<CommandRunner> NewCommandRunner();

// Go's text of a wait status: "exit status 3", "signal: killed",
// "signal: segmentation fault (core dumped)". Empty for a clean exit.
std::string WaitStatusText(int status);

}  // namespace vq::helpers
