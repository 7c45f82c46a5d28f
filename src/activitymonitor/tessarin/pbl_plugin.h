// The two spam-ratio plugins: "spbl" over the last hour and "pbl" over all kept history, on each
// edge and its parents. They hold only their configuration and logger: any thread.
#pragma once

#include <string_view>

#include "activitymonitor/tessarin/plugin.h"
#include "instr/log/log.h"

namespace vq::activitymonitor::tessarin {

inline constexpr std::string_view kSPBLPluginName = "spbl";
inline constexpr std::string_view kPBLPluginName = "pbl";

class pblBase {
public:
    pblBase(std::string_view name, am::constants::TimePeriod period);
    core::Result<Hits> do_(const core::Context& ctx, const Edges& edges) const;
    std::string_view name() const { return name_; }

private:
    // The object's spam share of the period; 0 when too few messages make it meaningless.
    double ratio(const am::BaseSenderObjectAPI& so) const;

    std::string_view name_;
    am::constants::TimePeriod period_;
    instr::log::Logger logger_;
};

class SPBLPlugin : public Plugin {
public:
    SPBLPlugin() : base_(kSPBLPluginName, am::constants::PeriodLastHour) {}
    core::Result<Hits> Do(const core::Context& ctx, const Edges& edges, std::string_view) override {
        return base_.do_(ctx, edges);
    }
    std::string_view Name() const override { return kSPBLPluginName; }

private:
    pblBase base_;
};

class PBLPlugin : public Plugin {
public:
    PBLPlugin() : base_(kPBLPluginName, am::constants::PeriodAllTheTime) {}
    core::Result<Hits> Do(const core::Context& ctx, const Edges& edges, std::string_view) override {
        return base_.do_(ctx, edges);
    }
    std::string_view Name() const override { return kPBLPluginName; }

private:
    pblBase base_;
};

std::unique_ptr<SPBLPlugin> NewSPBLPlugin();
std::unique_ptr<PBLPlugin> NewPBLPlugin();

}  // namespace vq::activitymonitor::tessarin
