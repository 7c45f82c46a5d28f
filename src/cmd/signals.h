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
// added one to wg; the watcher leaves it when it ends (after a signal or the context's end),
// and then restores the default action of the five signals.
void signalHandler(core::Context ctx, core::CancelFunc cancel, core::WaitGroup& wg,
                   SignalWatcherOptions opts = {});

// Installs the handlers; called at program start before any thread exists.
void installSignalHandlers();

}  // namespace vq::cmd
