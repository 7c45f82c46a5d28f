/*
 * Finds days of unusually heavy sending by splitting an object's daily totals into a low and a
 * high group. Do loads an edge's all-time statistics, prepareStat turns them into a series without
 * gaps, and calculateNumOfBursts returns the size of the high group if the two lie far enough
 * apart. Populate must run first, since prepareStat reads only what is already loaded.
 */
#include "activitymonitor/tessarin/burst_plugin.h"

#include <algorithm>
#include <cmath>

#include "models/am/aggregator/aggregator.h"

namespace vq::activitymonitor::tessarin {

namespace log = instr::log;
using namespace am::constants;
using core::Fail;
using core::Result;

namespace {

constexpr int64_t kDay = 86400;
constexpr double kDispersionThreshold = 50.0;
constexpr double kSeparationThreshold = 3.0;
constexpr int kMaxIterations = 20;

// Rounds down for times before 1970 too, where integer division rounds towards zero: -1 gives
// -86400, not 0.
int64_t dayStart(int64_t t) { return (t / kDay - ((t % kDay) < 0 ? 1 : 0)) * kDay; }

void appendZeros(std::vector<double>& out, int64_t days) {
    // A negative count cast to size_t would ask for a huge insertion, so it adds nothing, like 0.
    if (days > 0) out.insert(out.end(), static_cast<size_t>(days), 0.0);
}

}  // namespace

BurstPlugin::BurstPlugin(std::shared_ptr<const am::Env> env)
    : env_(std::move(env)), logger_(log::Instance().With({log::String("plugin", std::string(kBurstPluginName))})) {}

std::unique_ptr<BurstPlugin> NewBurstPlugin(std::shared_ptr<const am::Env> env) {
    return std::make_unique<BurstPlugin>(std::move(env));
}

void BurstPlugin::prepareStat(const am::BaseSenderObjectAPI& so, std::vector<double>& out) const {
    out.clear();
    const am::MessagesStat* stat = so.GetStat(PeriodAllTheTime);
    if (!stat || stat->PeriodStats.empty()) return;
    const LimitMode mode = env_->limits->GetLimitMode();
    int64_t previous = 0;
    bool first = true;
    for (const auto& [day, item] : stat->PeriodStats) {  // a std::map: ascending days
        // Days 0 and 259200 are three days apart, so two zeros go between them.
        if (!first) appendZeros(out, (day - previous) / kDay - 1);
        first = false;
        previous = day;
        out.push_back(static_cast<double>(item.GetCount(false, mode) + item.GetCount(true, mode)));
    }
    // Nothing is subtracted here because today counts as missing too: a last entry from yesterday
    // adds one zero, one from today none.
    appendZeros(out, (dayStart(am::aggregator::UnixNow(*env_->clock)) - previous) / kDay);
}

int64_t BurstPlugin::calculateNumOfBursts(const std::vector<double>& series) {
    if (series.size() < 2) return 0;
    // Leading zeros are cut off so that days before the first activity do not lower the mean.
    auto begin = std::find_if(series.begin(), series.end(), [](double x) { return x != 0; });
    const double n = static_cast<double>(series.end() - begin);

    // A series that hardly varies has no burst. With fewer than two values the quotient is not
    // a number and does not stop the computation.
    double sum = 0;
    for (auto it = begin; it != series.end(); ++it) sum += *it;
    const double mean = sum / n;
    double squares = 0;
    for (auto it = begin; it != series.end(); ++it) squares += (*it - mean) * (*it - mean);
    const double variance = squares / (n - 1);
    // For 10, 10, 10, 100 the mean is 32.5 and the variance 2025, giving about 355, so the search
    // goes on.
    if (variance / std::sqrt(mean) < kDispersionThreshold) return 0;

    // Two centres, moved to the means of their groups until they settle.
    double low = 0, high = 0;
    for (auto it = begin; it != series.end(); ++it) {
        low = std::min(low, *it);
        high = std::max(high, *it);
    }
    for (int i = 0; i < kMaxIterations; ++i) {
        double lowSum = 0, highSum = 0;
        int64_t lowCount = 0, highCount = 0;
        for (auto it = begin; it != series.end(); ++it) {
            // Ties and distances that are not a number go to the low group.
            if (std::fabs(*it - low) > std::fabs(*it - high)) {
                highSum += *it;
                ++highCount;
            } else {
                lowSum += *it;
                ++lowCount;
            }
        }
        const double lowMean = lowSum / static_cast<double>(lowCount);
        const double highMean = highSum / static_cast<double>(highCount);
        // Exact comparison works because an unchanged grouping adds the same values in the same
        // order.
        if (lowMean == low && highMean == high) {
            double lowSq = 0, highSq = 0;
            for (auto it = begin; it != series.end(); ++it) {
                if (std::fabs(*it - low) > std::fabs(*it - high))
                    highSq += (*it - high) * (*it - high);
                else
                    lowSq += (*it - low) * (*it - low);
            }
            // Measures the distance of the centres against the spread within the groups. For 10,
            // 30, 100, 160 the centres are 20 and 130 and the group variances 200 and 1800, so 110
            // / 44.7 is about 2.5 and there is no burst.
            const double separation =
                (high - low) / std::sqrt(highSq / static_cast<double>(highCount - 1) +
                                         lowSq / static_cast<double>(lowCount - 1));
            // A group of one value gives no number here; its day still counts as a burst.
            if (separation < kSeparationThreshold) return 0;
            return highCount;
        }
        low = lowMean;
        high = highMean;
    }
    // Reached when the centres have not settled after 20 rounds, and also when fewer than two
    // values are left after the cut: one group is then empty in each round and its mean never
    // compares equal.
    return 0;
}

Result<Hits> BurstPlugin::Do(const core::Context& ctx, const Edges& edges, std::string_view) {
    Hits hits;
    std::vector<double> series;
    for (const auto& edge : edges) {
        if (auto st = edge->Populate(ctx, PeriodAllTheTime); !st)
            return Fail(core::Wrap(st.error(), "populate periodAllTheTime failed"));
        forEdgeAndParents(*edge, [&](const am::BaseSenderObjectAPI& so) {
            prepareStat(so, series);
            if (int64_t bursts = calculateNumOfBursts(series); bursts != 0)
                hits.push_back(hitOn(so, kBurstPluginName, static_cast<double>(bursts)));
        });
    }
    return hits;
}

}  // namespace vq::activitymonitor::tessarin
