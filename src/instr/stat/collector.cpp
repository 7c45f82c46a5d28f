/*
 * Gathers statistics from a list of sources at a fixed interval and passes them to the pusher as
 * portions. RunCollector waits for the server id, wires up the sources and then blocks in Run
 * until the context ends. When incoming filtration is enabled, a second thread takes batches of
 * samples from a queue shared with one of the sources and writes them to the quarantine database.
 * The end of the context stops both threads, and the saver is joined before RunCollector returns.
 */
#include "instr/stat/collector.h"

#include <thread>

#include "core/gofmt.h"
#include "core/required.h"
#include "db/sql/db.h"
#include "instr/stat/metrics/api_calls.h"
#include "instr/stat/metrics/cleaner_stat.h"
#include "instr/stat/metrics/script_tracking.h"

namespace vq::instr::stat {

namespace {

log::Logger collectorLogger() { return log::Instance().With({log::String("component", "collector")}); }

const char* const kInsertIncomingStat = "INSERT INTO incoming_statistics (account_name, domain_name, reject, no_action) VALUES ";

// A process-wide source in the list without taking ownership of it.
template <typename T>
std::shared_ptr<metrics::Metric> borrowed(T& source) {
    // The deleter does nothing, so the source must outlive every copy of this pointer.
    return std::shared_ptr<metrics::Metric>(&source, [](metrics::Metric*) {});
}

}  // namespace

// 500 ms, zero or a negative value gives 300 s; exactly 1 s is kept.
core::Duration pushInterval(core::Duration configured) {
    return configured < std::chrono::seconds(1) ? core::Duration(kDefaultPushInterval) : configured;
}

collector::collector(core::Duration interval, std::shared_ptr<Pusher> pusher,
                     std::shared_ptr<metrics::IncomingStatQueue> incomingStatChan,
                     std::vector<std::shared_ptr<metrics::Metric>> metrics, std::shared_ptr<core::Clock> clock,
                     db::Handles quarantine)
    : interval_(interval),
      pusher_(std::move(pusher)),
      incomingStatChan_(std::move(incomingStatChan)),
      metrics_(std::move(metrics)),
      logger_(collectorLogger()),
      clock_(core::Required(std::move(clock), "collector clock")),
      quarantine_(std::move(quarantine)) {}

// Sleep returns true once ctx has ended, which leaves the loop. The first push therefore comes one
// full interval after the start, not at once.
void collector::Run(const core::Context& ctx) {
    logger_.Info("start statistic collector", {log::String("interval", core::FormatDuration(interval_))});
    while (!clock_->Sleep(ctx, interval_)) aggregateAndPush();
    logger_.Info("context is done, collector stopped");
    // The last portions have to be enqueued before the pusher is told to stop.
    aggregateAndPush();
    pusher_->stop();
    // ctx has already ended here, so a time-out derived from it would expire immediately; the wait
    // gets a fresh context with its own limit.
    auto [wctx, cancel] = core::Context::WithTimeout(core::Context::Background(), kPusherStopWait);
    if (auto s = pusher_->wait(wctx); !s) logger_.Error("error waiting for pusher", {log::Err(s.error())});
    cancel();
}

// Sources are asked one after another on the calling thread. One that fails or has nothing to send
// is skipped for this round and does not hold back the others.
void collector::aggregateAndPush() {
    for (const auto& m : metrics_) {
        auto payload = m->Payload();
        if (!payload) {
            logger_.Error("error getting payload", {log::Err(payload.error())});
            continue;
        }
        const std::string method = m->Method();
        if (payload->empty()) {
            logger_.Debug("nothing to push", {log::String("metric", method)});
            continue;
        }
        pusher_->enqueue(Portion{method, std::move(*payload)});
        logger_.Debug("stat were enqueued", {log::String("metric", method)});
    }
}

// Returns at once, apart from the log line, when there is no queue. A batch that fails to save is
// logged and not tried again.
void collector::SaveStatFromChannel(const core::Context& ctx) {
    auto q = incomingStatChan_;
    if (q) {
        // Pop may be blocked when ctx ends; closing the queue wakes it. The callback holds its own
        // reference to the queue.
        const uint64_t id = ctx.OnDone([q] { q->CloseForPushes(); });
        while (auto batch = q->Pop()) {
            q->Done();
            // A batch popped after ctx has ended is dropped, not saved.
            if (ctx.Done()) break;
            if (auto s = saveIncomingStat(*batch); !s)
                logger_.Error("error saving stat from channel", {log::Err(s.error())});
        }
        ctx.RemoveOnDone(id);
    }
    logger_.Info("context is done, stopping SaveStatFromChannel");
}

// An empty batch is an error, as it would leave an INSERT without rows.
core::Status collector::saveIncomingStat(const std::vector<metrics::RspamdIncomingSample>& batch) {
    if (batch.empty()) return core::Fail(core::Error::New("incoming stat is empty"));
    // VQ_TRY returns from this lambda, not from the method, so a failure at any step reaches the
    // single log line below.
    auto st = [&]() -> core::Status {
        auto wr = VQ_TRY(quarantine_.write());
        // The write does not follow the collector's context: a batch already being saved is
        // finished even if ctx ends meanwhile.
        const auto& ctx = core::Context::Background();
        // A batch past SQLite's parameter limit would fail whole: it goes in as several
        // statements of one transaction instead.
        auto tx = VQ_TRY(wr->Begin(ctx));
        // A batch of 600 goes in as rows 0-248, 249-497 and 498-599. A full statement binds 249 *
        // 4 = 996 parameters.
        for (size_t from = 0; from < batch.size(); from += kIncomingStatRowsPerStatement) {
            const size_t to = std::min(batch.size(), from + kIncomingStatRowsPerStatement);
            std::string sql = kInsertIncomingStat;
            std::vector<db::sql::Arg> args;
            args.reserve((to - from) * 4);
            for (size_t i = from; i < to; ++i) {
                if (i > from) sql += ",";
                sql += "(?, ?, ?, ?)";
                // The order of the four values must match the column list in kInsertIncomingStat.
                args.emplace_back(batch[i].Account);
                args.emplace_back(batch[i].DomainName);
                args.emplace_back(batch[i].Reject);
                args.emplace_back(batch[i].NoAction);
            }
            VQ_TRY(tx.Exec(ctx, sql, args));
        }
        // Reached only when every statement succeeded, so a batch is stored whole or not at all.
        return tx.Commit();
    }();
    if (!st) {
        logger_.Error("error inserting incoming stat", {log::Err(st.error())});
        return st;
    }
    logger_.Debug("incoming stat saved to database");
    return core::Ok();
}

// An id that is already known returns without sleeping or logging. Otherwise it is looked up again
// after each sleep, so a new id can go unnoticed for up to one wait interval.
bool waitForEnvironment(const core::Context& ctx, environment::Environment& identity, core::Clock& clock) {
    if (identity.ServerID() != environment::kUninitialized) return true;
    auto logger = collectorLogger();
    logger.Warn("metrics collector waiting for environment files to become available");
    for (;;) {
        if (clock.Sleep(ctx, kEnvironmentWaitInterval)) {
            logger.Info("context done while waiting for environment, collector will not start");
            return false;
        }
        if (identity.ServerID() != environment::kUninitialized) {
            logger.Info("environment is now initialized, starting metrics collector");
            return true;
        }
    }
}

// Blocks for the collector's whole life. If ctx ends before the server id is known, nothing is
// built and no thread is started.
void RunCollector(const core::Context& ctx, CollectorDeps deps) {
    auto clock = core::Required(deps.clock, "collector clock");
    auto identity = core::Required(deps.identity, "collector identity");
    if (!waitForEnvironment(ctx, *identity, *clock)) return;
    auto logger = collectorLogger();
    logger.Info("Starting collector", {log::String("vridFile", deps.environment.VRIDFile),
                                       log::String("serverRecordFile", deps.environment.ServerRecordFile)});
    if (!deps.pusher.identity) deps.pusher.identity = identity;
    auto pusher = newTWPusher(deps.stat, deps.pusher);

    metrics::ClientFactory rspamdClient = core::Required(deps.rspamdClient, "collector rspamd client");
    // Every source shares one client, made on the first payload.
    auto shared = std::make_shared<std::shared_ptr<rspamd::Client>>();
    // Holds no lock: it relies on the sources being asked one at a time, as aggregateAndPush does.
    // The outer shared_ptr gives all copies of this function the same client slot.
    metrics::ClientFactory once = [shared, rspamdClient] {
        if (!*shared) *shared = rspamdClient();
        return *shared;
    };
    const db::Handles quarantine = *core::Required(deps.quarantine, "collector quarantine database");
    const db::Handles am = *core::Required(deps.am, "collector activity-monitor database");
    std::vector<std::shared_ptr<metrics::Metric>> sources{
        std::make_shared<metrics::RspamdStat>(once, identity),
        borrowed(*core::Required(deps.apiCalls, "collector API-call source")),
        borrowed(*core::Required(deps.cleanerStat, "collector cleaner source")),
        std::make_shared<metrics::ScriptTrackingStat>(am, identity),
    };

    std::shared_ptr<metrics::IncomingStatQueue> incoming;
    auto manager = core::Required(deps.incomingConfig, "collector incoming configuration");
    // The state is read once, so enabling filtration later has no effect until the next
    // RunCollector. A configuration that can't be read is logged and the other sources still run.
    if (auto cfg = manager->GetIncomingConfig(); !cfg) {
        logger.Error("failed to get incoming config while init metrics", {log::Err(cfg.error())});
    } else if (cfg->State == models::incoming::kStateEnabled) {
        incoming = std::make_shared<metrics::IncomingStatQueue>(kIncomingStatQueueCapacity);
        auto source = std::make_shared<metrics::RspamdIncomingStat>(once, identity);
        // The source and the collector get the same queue: one fills it, the other empties it into
        // the database.
        source->setStatChan(incoming);
        sources.push_back(source);
    }

    collector c(pushInterval(deps.stat.PushInterval), pusher, incoming, std::move(sources), clock, quarantine);
    std::thread saver;
    // The thread borrows c and ctx by reference, so it must be joined before this function
    // returns.
    if (incoming) saver = std::thread([&c, &ctx] { c.SaveStatFromChannel(ctx); });
    c.Run(ctx);
    // The saver writes to the quarantine database, which closes only after the runners return.
    if (saver.joinable()) saver.join();
}

}  // namespace vq::instr::stat
