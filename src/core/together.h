// Runs a few short blocking calls (file syncs, mostly) side by side and returns once all of them
// have returned, so that their waits overlap instead of adding up. The caller runs calls itself
// while it waits; a small set of long-lived helper threads, started on first use, takes the
// others. RunTogether may be called from any thread, also from inside a call it runs.
#pragma once

#include <functional>
#include <span>

namespace vq::core {

void RunTogether(std::span<const std::function<void()>> calls);

}  // namespace vq::core
