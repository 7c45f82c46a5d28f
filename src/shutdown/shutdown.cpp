/*
 * Reports a fatal failure and then runs one process-wide callback, which a mutex guards.
 */
#include "shutdown/shutdown.h"

#include <mutex>

#include "instr/log/log.h"
#include "instr/sentry/sentry.h"

namespace vq::shutdown {

const core::Error ErrCriticalError = core::Error::Fixed("critical error");

namespace {
// Never deleted, so it stays usable while static objects are being destroyed.
std::mutex& callbackMu() {
    static auto* m = new std::mutex;
    return *m;
}
std::function<void()>& callback() {
    static auto* fn = new std::function<void()>;
    return *fn;
}
}  // namespace

void SetCallback(std::function<void()> fn) {
    std::lock_guard lk(callbackMu());
    callback() = std::move(fn);
}

void Shutdown(std::string_view reason) {
    auto logger = instr::log::Instance().With({instr::log::String("component", "shutdownHandler")});
    instr::sentry::LogErrorCaptureExceptionAndFlush(logger, reason, ErrCriticalError);
    // Copied under the lock but called after its release, so the callback may itself call
    // SetCallback without deadlock.
    std::function<void()> fn;
    {
        std::lock_guard lk(callbackMu());
        fn = callback();
    }
    if (fn) fn();
}

}  // namespace vq::shutdown
