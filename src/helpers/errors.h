// Tells a failure caused by a caller that went away (its context ended) from a real one, so
// that such failures are answered without a crash report. Pure function, any thread.
#pragma once

#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace vq::helpers {

// True only once ctx has ended (cancelled or past its deadline) and err is, or wraps, the
// cancellation error, the deadline error or one of `extra`. Always false while ctx is live.
bool IsErrorCausedByCtxError(const core::Context& ctx, const core::Error& err,
                             const std::vector<core::Error>& extra = {});

}  // namespace vq::helpers
