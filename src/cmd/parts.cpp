/*
 * Puts the record together in two layers: the first makes what both commands use, and the second
 * takes that result and adds the members that only the service needs. Objects made here are shared
 * through the record's pointers, while the raw pointers refer to process-wide instances that the
 * record does not own.
 */
#include "cmd/parts.h"

#include "controllers/spam_count.h"
#include "instr/stat/environment/environment.h"
#include "instr/stat/metrics/api_calls.h"
#include "instr/stat/metrics/cleaner_stat.h"
#include "models/am/aggregator/aggregator.h"
#include "models/am/counting_writer.h"
#include "models/am/env.h"
#include "models/am/serverlimits/serverlimits.h"
#include "notifications/notifier.h"

namespace vq::cmd {

Parts QuarantineParts(const config::QuarantineConfig& cfg) {
    Parts p;
    p.clock = core::SystemClock();
    p.fs = helpers::SystemFileOps();
    p.http = helpers::DefaultHTTPClient();
    p.quarantine = db::QuarantineHandles();
    p.am = db::AMHandles();
    p.accountDefaults = []() -> models::WTCAccountDefaultSettings& { return models::CachedAccountDefaults(); };
    p.store = std::make_shared<models::repo::email::MessageStore>(cfg.Storage.RootDir, p.fs);
    // Takes the store made just above, so the repository and whoever uses p.store work on the same
    // object.
    p.emailRepo = models::repo::email::NewRepo(p.store, p.quarantine);
    p.releaseClaims =
        std::make_shared<const models::repo::email::ReleaseClaims>(p.quarantine, p.clock, helpers::SystemProcessTable());
    // The limit is passed as a function over a copy of accountDefaults, so building the statistics
    // does not load the defaults.
    p.stats = std::make_shared<const models::Stats>(p.quarantine, p.clock,
                                                    [defaults = p.accountDefaults] { return defaults().ReleasesLimit(); });
    // The order in which the clients have always been built (and logged, when mocked).
    p.mta = mta::New(cfg.MTA);
    p.rspamd = rspamd::NewClient(cfg.Stat);
    p.detachedTasks = &controllers::DetachedTasks();
    return p;
}

Parts ServiceParts(const config::QuarantineConfig& cfg) {
    Parts p = QuarantineParts(cfg);
    p.incomingConfig = models::incoming::ManagerInstance(cfg.Environment.IncomingConfigFile, p.fs);
    p.serverLimits = &models::am::serverlimits::CachedInstance();
    p.notifier = &notifications::Instance();
    p.identity = instr::stat::environment::Instance();
    p.apiCalls = &instr::stat::metrics::APICallsInstance();
    p.cleanerStat = &instr::stat::metrics::CleanerStatInstance();
    p.writer = &models::am::ProcessCountingWriter();
    p.aggregations = &models::am::aggregator::ProcessAggregationCache();
    // The function itself is stored, not its result. The instances above are fetched by this call,
    // but the environment is built only when a runner calls p.activity().
    p.activity = models::am::DefaultEnv;
    return p;
}

}  // namespace vq::cmd
