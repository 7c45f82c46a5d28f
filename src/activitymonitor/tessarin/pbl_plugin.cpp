/*
 * Works out the share of spam in an object's messages for one period. Both plugins run the same
 * do_, and the name given to pblBase switches their two differences: the minimum total and whether
 * a zero is reported.
 */
#include "activitymonitor/tessarin/pbl_plugin.h"

#include "models/am/messages_stat.h"

namespace vq::activitymonitor::tessarin {

namespace log = instr::log;
using namespace am::constants;
using core::Fail;
using core::Result;

namespace {

// Below this many messages of all time a share says nothing about a sender.
constexpr int64_t kPBLMinTotal = 10;

}  // namespace

pblBase::pblBase(std::string_view name, TimePeriod period)
    : name_(name), period_(period), logger_(log::Instance().With({log::String("plugin", std::string(name))})) {}

double pblBase::ratio(const am::BaseSenderObjectAPI& so) const {
    const int64_t spam = so.GetSpamMessages(period_);
    // The saturating sum keeps two huge counters from overflowing.
    const int64_t total = am::SaturatingAdd(so.GetHamMessages(period_), spam);
    if (total == 0) return 0;
    // A total of exactly 10 still gives 0; with 11 messages, 1 of them spam gives about 0.09.
    if (name_ == kPBLPluginName && total <= kPBLMinTotal) return 0;
    return static_cast<double>(spam) / static_cast<double>(total);
}

Result<Hits> pblBase::do_(const core::Context& ctx, const Edges& edges) const {
    Hits hits;
    // With spbl each object gets a hit, even at 0; pbl leaves out an object whose share is 0.
    const bool emitZero = name_ == kSPBLPluginName;
    for (const auto& edge : edges) {
        if (auto st = edge->Populate(ctx, period_); !st) return Fail(core::Wrap(st.error(), "populate failed"));
        forEdgeAndParents(*edge, [&](const am::BaseSenderObjectAPI& so) {
            double r = ratio(so);
            if (r != 0 || emitZero) hits.push_back(hitOn(so, name_, r));
        });
    }
    return hits;
}

std::unique_ptr<SPBLPlugin> NewSPBLPlugin() { return std::make_unique<SPBLPlugin>(); }
std::unique_ptr<PBLPlugin> NewPBLPlugin() { return std::make_unique<PBLPlugin>(); }

}  // namespace vq::activitymonitor::tessarin
