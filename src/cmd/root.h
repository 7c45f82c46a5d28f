// The command tree of ve-quarantine and the start-up objects that its commands share.
// The objects are created once at program start, before the command line is parsed, and are
// never replaced; the wait groups and the context may be used from any thread.
#pragma once

#include <atomic>
#include <string>

#include "core/context.h"
#include "core/waitgroup.h"

namespace vq::cmd {

struct Startup {
    core::Context serviceContext = core::Context::Background();
    core::CancelFunc cancelContext;
    core::WaitGroup processesWaitGroup;  // signal watcher, database closer, every runner
    core::WaitGroup runnersWaitGroup;    // the process runners alone
    // Set when the service ends because of a failure (the API server's Run failed, the
    // shutdown hook fired), so that `run` leaves with status 1 for a supervisor to see.
    std::atomic<bool> failed{false};
    std::string configFlag;
    std::string envFileFlag;
};

Startup& startup();

// Cancels serviceContext, then flushes crash reports for up to 5 s when a client exists.
void cancelService();
// The same, marking the service as failed.
void failService();

// Builds the tree, starts the signal watcher, runs the chosen command and exits the process.
[[noreturn]] void Execute(int argc, char** argv);

}  // namespace vq::cmd
