// The burst plugin: for each edge and its parents, the number of days on which the object sent
// far more than usual (a hit only when there is at least one). Holds only its environment and
// logger: any thread. The computation follows IEEE rules: a group without values has a mean
// that is not a number, and every comparison with it is false.
#pragma once

#include <string_view>
#include <vector>

#include "activitymonitor/tessarin/plugin.h"
#include "instr/log/log.h"

namespace vq::activitymonitor::tessarin {

inline constexpr std::string_view kBurstPluginName = "burst";

class BurstPlugin : public Plugin {
public:
    explicit BurstPlugin(std::shared_ptr<const am::Env> env);
    core::Result<Hits> Do(const core::Context& ctx, const Edges& edges, std::string_view side) override;
    std::string_view Name() const override { return kBurstPluginName; }

    // The object's message totals per UTC day, oldest first, missing days as 0, up to today;
    // written into out (cleared first), empty without all-time statistics.
    void prepareStat(const am::BaseSenderObjectAPI& so, std::vector<double>& out) const;
    // The number of burst days of a daily series, 0 for none.
    static int64_t calculateNumOfBursts(const std::vector<double>& series);

private:
    std::shared_ptr<const am::Env> env_;
    instr::log::Logger logger_;
};

std::unique_ptr<BurstPlugin> NewBurstPlugin(std::shared_ptr<const am::Env> env);

}  // namespace vq::activitymonitor::tessarin
