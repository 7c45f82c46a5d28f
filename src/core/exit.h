// The one way out of the process: run the registered flushers (log sinks, crash reports),
// flush stdio, then _Exit. Static destructors are skipped on purpose: background threads may
// still be running and would otherwise race with them.
#pragma once

#include <functional>

namespace vq::core {

// Flushers run in registration order; they must not call Exit. Thread-safe.
void RegisterExitFlusher(std::function<void()> fn);
[[noreturn]] void Exit(int code);

}  // namespace vq::core
