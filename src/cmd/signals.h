// The stop-signal watcher. One watcher is active at a time: starting another one makes the
// previous one stand down (it leaves its wait group without touching signal delivery).
#pragma once

#include <functional>

#include "core/context.h"
#include "core/waitgroup.h"

namespace vq::instr::log {}

namespace vq::cmd {

namespace log = ::vq::instr::log;

struct SignalWatcherOptions {
    // Called once on the first stop signal, after the "stop execution" line and before the
    // log flush; `run` removes the API socket here.
    std::function<void()> onSignal;
};

// Catches SIGABRT, SIGHUP, SIGINT, SIGTERM and SIGQUIT from now on. The caller has already
// added one to wg. On the first signal the watcher restores the default action of the five
// signals and only then calls cancel, so that a second signal ends the process even while
// cancel waits; it leaves wg once cancel has returned (or at once after the context's end,
// restoring the default actions as well).
void signalHandler(core::Context ctx, core::CancelFunc cancel, core::WaitGroup& wg,
                   SignalWatcherOptions opts = {});

// Installs the handlers; called at program start before any thread exists.
void installSignalHandlers();

}  // namespace vq::cmd
