/*
 * Gives one hit per edge and per parent, with a unix time as its value: the start of the object's
 * history, not its length.
 */
#include "activitymonitor/tessarin/age_plugin.h"

#include "models/am/aggregator/aggregator.h"

namespace vq::activitymonitor::tessarin {

namespace log = instr::log;
using namespace am::constants;
using core::Fail;
using core::Result;

AgePlugin::AgePlugin(std::shared_ptr<core::Clock> clock)
    : clock_(std::move(clock)), logger_(log::Instance().With({log::String("plugin", std::string(kAgePluginName))})) {}

std::unique_ptr<AgePlugin> NewAgePlugin(std::shared_ptr<core::Clock> clock) {
    return std::make_unique<AgePlugin>(std::move(clock));
}

Result<Hits> AgePlugin::Do(const core::Context& ctx, const Edges& edges, std::string_view) {
    Hits hits;
    for (const auto& edge : edges) {
        if (auto st = edge->Populate(ctx, PeriodMinTimestamp); !st)
            return Fail(core::Wrap(st.error(), "populate minTimestamp failed"));
        // Read once per edge, so an edge and its parents without statistics get the same time.
        const int64_t now = am::aggregator::UnixNow(*clock_);
        forEdgeAndParents(*edge, [&](const am::BaseSenderObjectAPI& so) {
            int64_t first = so.GetMinTimestamp();
            // A first day of 0 stands for no statistics; without the replacement such an object
            // would seem to date from 1970.
            hits.push_back(hitOn(so, kAgePluginName, static_cast<double>(first != 0 ? first : now)));
        });
    }
    return hits;
}

}  // namespace vq::activitymonitor::tessarin
