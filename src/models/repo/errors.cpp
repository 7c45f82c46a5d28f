/*
 * Wraps a failed statement's cause with its operation and quoted table name, and collects failure
 * texts up to a fixed cap.
 */
#include "models/repo/errors.h"

#include <fmt/format.h>

#include "core/gofmt.h"

namespace vq::models::repo {

core::Error OperationError(std::string_view op, std::string_view table, const core::Error& cause) {
    return core::Wrapf(cause, "{} {} failed", op, core::Quote(table));
}

void AppendError(std::vector<std::string>& errs, std::string text) {
    if (errs.size() < kMaxKeptErrors) errs.push_back(std::move(text));
}

}  // namespace vq::models::repo
