/*
 * Runs a sync function until it succeeds, reporting each failure to Sentry and the log, and logs a
 * fatal message once the attempts are used up.
 */
#include "models/warmup.h"

#include <optional>
#include <thread>

#include "instr/sentry/sentry.h"

namespace vq::models {

namespace log = instr::log;

void SyncOrDie(const std::function<core::Status()>& sync, const Retries& r, const log::Logger& logger,
               std::string_view attemptMessage, std::string_view fatalMessage) {
    std::optional<core::Error> last;
    for (int attempt = 1; attempt <= r.attempts; ++attempt) {
        auto st = sync();
        if (st) return;
        last = st.error();
        instr::sentry::Hub::Current()->CaptureException(*last);
        logger.Error(attemptMessage, {log::Int("attempt", attempt), log::Err(*last)});
        // A set sleep function replaces the real wait. The pause follows the last failed attempt
        // too.
        if (r.sleep)
            r.sleep(r.pause);
        else
            std::this_thread::sleep_for(r.pause);
    }
    // The reports of the failed attempts would be lost with the process; give them time.
    instr::sentry::Flush(std::chrono::seconds(5));
    // With attempts below 1 the loop never runs, and last is empty here.
    logger.Fatal(fatalMessage, {log::Err(last)});
}

}  // namespace vq::models
