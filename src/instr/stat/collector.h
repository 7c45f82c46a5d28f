// The collector ("stat" process): every push interval, and once more at stop, it asks each
// metric source for its payload and hands each non-empty one to the pusher; with incoming
// filtration enabled at its start it also stores the incoming counts. One task runs Run; the
// incoming saver runs in a task of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "db/db.h"
#include "instr/log/log.h"
#include "instr/stat/metrics/api_calls.h"
#include "instr/stat/metrics/cleaner_stat.h"
#include "instr/stat/metrics/metric.h"
#include "instr/stat/metrics/rspamd_stat.h"
#include "instr/stat/pusher.h"
#include "models/incoming/config.h"

namespace vq::instr::stat {

inline constexpr std::chrono::seconds kDefaultPushInterval{300};
// How often the collector looks for the server id before it starts.
inline constexpr std::chrono::seconds kEnvironmentWaitInterval{300};
inline constexpr size_t kIncomingStatQueueCapacity = 1000;
// Samples per INSERT: four parameters each stay within SQLite's smallest limit of 999.
inline constexpr size_t kIncomingStatRowsPerStatement = 249;

// The configured interval, or 300 s when it is below a second.
core::Duration pushInterval(core::Duration configured);

class collector {
public:
    // incomingStatChan is absent when incoming filtration was not enabled at start.
    collector(core::Duration interval, std::shared_ptr<Pusher> pusher,
              std::shared_ptr<metrics::IncomingStatQueue> incomingStatChan,
              std::vector<std::shared_ptr<metrics::Metric>> metrics, std::shared_ptr<core::Clock> clock,
              db::Handles quarantine);

    // Pushes every interval until ctx ends, then once more; stops the pusher and waits for it.
    void Run(const core::Context& ctx);
    void aggregateAndPush();
    // Stores each queued batch until ctx ends.
    void SaveStatFromChannel(const core::Context& ctx);
    core::Status saveIncomingStat(const std::vector<metrics::RspamdIncomingSample>& batch);

    core::Duration interval() const { return interval_; }
    size_t sourceCount() const { return metrics_.size(); }

private:
    const core::Duration interval_;
    const std::shared_ptr<Pusher> pusher_;
    const std::shared_ptr<metrics::IncomingStatQueue> incomingStatChan_;
    const std::vector<std::shared_ptr<metrics::Metric>> metrics_;
    const log::Logger logger_;
    const std::shared_ptr<core::Clock> clock_;
    const db::Handles quarantine_;
};

// Waits until the server id has been read, looking every 300 s; false when ctx ended first.
bool waitForEnvironment(const core::Context& ctx, environment::Environment& identity, core::Clock& clock);

// Everything RunCollector reaches. Every member is required, but the pusher's identity, which
// is the collector's own when empty.
struct CollectorDeps {
    config::StatConfig stat;
    config::EnvironmentConfig environment;
    std::shared_ptr<environment::Environment> identity;
    std::shared_ptr<core::Clock> clock;
    std::shared_ptr<models::incoming::ConfigManager> incomingConfig;
    metrics::ClientFactory rspamdClient;  // one client is made, on the first payload
    std::optional<db::Handles> quarantine, am;
    metrics::APICalls* apiCalls = nullptr;        // sources shared with others; they outlive the run
    metrics::CleanerStat* cleanerStat = nullptr;
    PusherDeps pusher;
};

// Waits for the server id, builds the pusher, the sources and the collector, and runs it
// until ctx ends; returns once the incoming saver has ended too.
void RunCollector(const core::Context& ctx, CollectorDeps deps);

}  // namespace vq::instr::stat
