// The shutdown hook: the one way for a part of the service that meets a failure it cannot
// survive to stop the whole service. Both functions may be called from any thread.
#pragma once

#include <functional>
#include <string_view>

#include "core/error.h"

namespace vq::shutdown {

// The error that every shutdown reports; the reason goes only to the log line.
extern const core::Error ErrCriticalError;  // "critical error"

// Stores the function that Shutdown calls after reporting (run stores its cancelService).
void SetCallback(std::function<void()> fn);

// Logs `reason` at error level with "component" "shutdownHandler" and "error" "critical error",
// reports the error and flushes reports for up to 5 s, then calls the stored callback, if any.
// Safe to call more than once; each call reports and calls the callback again.
void Shutdown(std::string_view reason);

}  // namespace vq::shutdown
