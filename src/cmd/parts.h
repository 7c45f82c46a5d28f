// The service's parts: the one record that a command builds where it puts the service together,
// and from which every component gets what it depends on through its constructor. Only src/cmd
// calls the process-wide accessors (database handles, caches, notifier, task pool, metrics);
// everything below cmd sees only the piece it was given. A record is built on the start-up
// thread, after the configuration is read and the databases are open, and is never changed
// afterwards; its parts may be used from any thread.
#pragma once

#include <functional>
#include <memory>

#include "config/config.h"
#include "core/clock.h"
#include "core/result.h"
#include "core/waitgroup.h"
#include "db/db.h"
#include "helpers/fs.h"
#include "helpers/http_client.h"
#include "models/defaults.h"
#include "models/incoming/config.h"
#include "models/repo/email/message_store.h"
#include "models/repo/email/release_claims.h"
#include "models/repo/email/repo.h"
#include "models/stats.h"
#include "mta/mta.h"
#include "rspamd/client.h"

namespace vq::notifications {
class Notifier;
}
namespace vq::instr::stat::environment {
class Environment;
}
namespace vq::instr::stat::metrics {
class APICalls;
class CleanerStat;
}  // namespace vq::instr::stat::metrics
namespace vq::models::am {
struct Env;
class CountingWriter;
namespace serverlimits {
class CachedServerLimits;
}
namespace aggregator {
class AggregationCache;
}
}  // namespace vq::models::am

namespace vq::cmd {

struct Parts {
    std::shared_ptr<core::Clock> clock;
    std::shared_ptr<helpers::FileOps> fs;
    std::shared_ptr<helpers::HTTPClient> http;
    db::Handles quarantine;
    db::Handles am;
    // The one cache of the account defaults, which the accounts, the statistics and the routes
    // share; loaded on its first use (`run` uses it at start, `release` only if it releases).
    std::function<models::WTCAccountDefaultSettings&()> accountDefaults;
    // The one store of the storage root's message files and the index over it, shared by every
    // component that files, reads or removes messages, so that they share its directory-sync and
    // unsettled-folder state.
    std::shared_ptr<models::repo::email::MessageStore> store;
    std::shared_ptr<models::repo::email::Repo> emailRepo;
    // The claims that keep a release of this process and one of another apart.
    std::shared_ptr<const models::repo::email::ReleaseClaims> releaseClaims;
    std::shared_ptr<const models::Stats> stats;
    std::shared_ptr<rspamd::Client> rspamd;
    // Built at once, reported by the component that needs it: a process that never releases
    // does not fail on a mail-server setting it never uses.
    core::Result<std::shared_ptr<mta::Client>> mta = core::Fail(core::Error::New("mta client not built"));
    // Every spam count still running; the stop waits for it before the databases close.
    core::WaitGroup* detachedTasks = nullptr;

    // Only `run` fills these (ServiceParts).
    std::shared_ptr<models::incoming::ConfigManager> incomingConfig;
    models::am::serverlimits::CachedServerLimits* serverLimits = nullptr;
    notifications::Notifier* notifier = nullptr;
    // The server's identity for the telemetry (its record files, watched since start-up).
    std::shared_ptr<instr::stat::environment::Environment> identity;
    instr::stat::metrics::APICalls* apiCalls = nullptr;
    instr::stat::metrics::CleanerStat* cleanerStat = nullptr;
    // The process's one counting writer, which the verdicts queue to and the folds flush, and
    // the aggregation cache that the folds reset; neither starts a thread before it is used.
    models::am::CountingWriter* writer = nullptr;
    models::am::aggregator::AggregationCache* aggregations = nullptr;
    // The activity monitor's environment (its handles, clock, server limits, sender-object cache,
    // aggregation cache, recent counts and counting writer), built on first use: a process that
    // runs neither the API server nor the cleaner starts none of its threads.
    std::function<std::shared_ptr<const models::am::Env>()> activity;
};

// What both `run` and `release` use: clock, files, HTTP client, the quarantine side's handles,
// caches, store, statistics and the rspamd and mail-server clients.
Parts QuarantineParts(const config::QuarantineConfig& cfg);
// QuarantineParts plus what only the service's processes use: the activity side, the
// incoming-filtration file, the notifier and the metrics. Called after InitNotifier.
Parts ServiceParts(const config::QuarantineConfig& cfg);

}  // namespace vq::cmd
