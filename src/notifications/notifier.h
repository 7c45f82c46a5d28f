// The sender-limit notifier seen by its callers: the one-call interface, the notifier that drops
// everything, and the process-wide instance that start-up installs once. Notify, Instance and
// InitNotifier may be called from any thread.
#pragma once

#include <memory>

#include "config/config.h"
#include "core/context.h"
#include "helpers/fs.h"
#include "notifications/sl_info.h"

namespace vq::notifications {

struct SlNotifierDeps;

class Notifier {
public:
    virtual ~Notifier() = default;
    // Hands the notice on; never waits for its delivery.
    virtual void Notify(SLInfo info) = 0;
};

class NoOpNotifier : public Notifier {
public:
    void Notify(SLInfo) override {}
};

// What InitNotifier installs: the no-op notifier when notifications are off or the configured
// script cannot be found, otherwise a sender-limit notifier stopped by ctx.
// The script is looked for through fs; deps are the sender-limit notifier's.
std::shared_ptr<Notifier> BuildNotifier(const core::Context& ctx, const config::NotificationsConfig& cfg,
                                        helpers::FileOps& fs, SlNotifierDeps deps);

// Installs the process-wide notifier, built as BuildNotifier does; only the first call acts.
void InitNotifier(const core::Context& ctx, const config::NotificationsConfig& cfg, helpers::FileOps& fs,
                  SlNotifierDeps deps);
// The process-wide notifier: the no-op one until InitNotifier ran.
Notifier& Instance();

}  // namespace vq::notifications
