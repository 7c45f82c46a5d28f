/*
 * Blames the context only after it has ended; wrapped errors match too, and with empty extra just
 * the two context errors count.
 */
#include "helpers/errors.h"

namespace vq::helpers {

bool IsErrorCausedByCtxError(const core::Context& ctx, const core::Error& err, const std::vector<core::Error>& extra) {
    if (!ctx.Done()) return false;
    if (core::Is(err, core::ErrCanceled) || core::Is(err, core::ErrDeadlineExceeded)) return true;
    for (const auto& e : extra)
        if (core::Is(err, e)) return true;
    return false;
}

}  // namespace vq::helpers
