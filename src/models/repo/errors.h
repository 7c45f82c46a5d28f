// Message helpers shared by the repositories over the quarantine database: the error of a
// failed statement on a table, and the bounded list of row-read failures that a search keeps.
// Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vq::models::repo {

// A search keeps this many row-read failure texts and drops the rest.
inline constexpr size_t kMaxKeptErrors = 5;

// `<op> "<table>" failed: <cause>`, e.g. `insert "eh" failed: ...`; the cause stays matchable.
core::Error OperationError(std::string_view op, std::string_view table, const core::Error& cause);

// Adds a failure text unless kMaxKeptErrors texts are kept already.
void AppendError(std::vector<std::string>& errs, std::string text);

}  // namespace vq::models::repo
