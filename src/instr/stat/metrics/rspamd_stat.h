// The two sources that ask rspamd when asked: its outgoing counters (RspamdStat) and its
// incoming counters per account and domain (RspamdIncomingStat, which also offers each list
// to the collector's store queue). Called by the collector's task only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "core/bounded_queue.h"
#include "instr/log/log.h"
#include "instr/stat/metrics/metric.h"
#include "instr/stat/metrics/samples.h"
#include "rspamd/client.h"

namespace vq::instr::stat::metrics {

inline constexpr const char* kRspamdStatMethod = "VE_TQ_RSPAMD_STAT";
inline constexpr const char* kRspamdIncomingStatMethod = "VE_TQ_RSPAMD_INCOMING_STAT";
inline constexpr std::chrono::seconds kRspamdStatTimeout{120};

// Gives the rspamd client; called once, on a source's first payload.
using ClientFactory = std::function<std::shared_ptr<rspamd::Client>()>;
// Batches of incoming samples on their way into the quarantine database.
using IncomingStatQueue = core::BoundedQueue<std::vector<RspamdIncomingSample>>;

class RspamdStat : public Metric {
public:
    RspamdStat(ClientFactory newClient, std::shared_ptr<environment::Environment> identity);

    std::string Method() const override { return kRspamdStatMethod; }
    core::Result<boost::json::array> Payload() override;

private:
    ClientFactory newClient_;
    std::shared_ptr<rspamd::Client> client_;
    const std::shared_ptr<environment::Environment> identity_;
    const log::Logger logger_;
};

class RspamdIncomingStat : public Metric {
public:
    RspamdIncomingStat(ClientFactory newClient, std::shared_ptr<environment::Environment> identity);

    std::string Method() const override { return kRspamdIncomingStatMethod; }
    // Always one element: the list of samples, which may be empty.
    core::Result<boost::json::array> Payload() override;
    // Where non-empty lists are offered for storage; never waited on.
    void setStatChan(std::shared_ptr<IncomingStatQueue> q) { statChan_ = std::move(q); }

private:
    ClientFactory newClient_;
    std::shared_ptr<rspamd::Client> client_;
    const std::shared_ptr<environment::Environment> identity_;
    std::shared_ptr<IncomingStatQueue> statChan_;
    const log::Logger logger_;
};

}  // namespace vq::instr::stat::metrics
