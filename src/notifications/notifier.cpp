/*
 * Decides which notifier the process uses and publishes it through one atomic pointer.
 * InitNotifier builds it with BuildNotifier and stores it; Instance loads whatever is current. A
 * missing script turns notifications off with a report instead of failing start-up.
 */
#include "notifications/notifier.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "instr/log/log.h"
#include "instr/sentry/sentry.h"
#include "notifications/sl_notifier.h"

namespace vq::notifications {

namespace log = instr::log;

namespace {

std::atomic<Notifier*>& current() {
    // Never destroyed: the worker runs until the process exits and nothing waits for it.
    static NoOpNotifier* noop = new NoOpNotifier();
    // Starts at the no-op notifier, so Instance has an object to return even before InitNotifier
    // ran.
    static std::atomic<Notifier*> n{noop};
    return n;
}

}  // namespace

std::shared_ptr<Notifier> BuildNotifier(const core::Context& ctx, const config::NotificationsConfig& cfg,
                                        helpers::FileOps& fs, SlNotifierDeps deps) {
    auto logger = log::Instance();
    if (!cfg.Enabled) {
        logger.Info("use NoOpNotifier");
        return std::make_shared<NoOpNotifier>();
    }
    if (!cfg.ScriptPath.empty()) {
        struct stat st {};
        // Just the script's presence is tested; an empty path skips the test and leads straight to
        // SlNotifier.
        if (int e = fs.Stat(cfg.ScriptPath, &st); e != 0) {
            auto err = core::Error::Sys("stat", cfg.ScriptPath, e);
            instr::sentry::Hub::Current()->Clone()->CaptureException(err);
            logger.Error("failed to stat notification script file, notifications won't be working",
                         {log::String("path", cfg.ScriptPath), log::Err(err)});
            return std::make_shared<NoOpNotifier>();
        }
    }
    return std::make_shared<SlNotifier>(ctx, cfg, std::move(deps));
}

void InitNotifier(const core::Context& ctx, const config::NotificationsConfig& cfg, helpers::FileOps& fs,
                  SlNotifierDeps deps) {
    static std::once_flag once;
    std::call_once(once, [&] {
        // The shared_ptr is held on the heap and never freed, which keeps the raw pointer stored
        // below valid until the process exits.
        static std::shared_ptr<Notifier>* held = new std::shared_ptr<Notifier>(BuildNotifier(ctx, cfg, fs, std::move(deps)));
        current().store(held->get());
    });
}

Notifier& Instance() { return *current().load(); }

}  // namespace vq::notifications
