// The rate plugin: hits on the objects whose hourly limit a message exceeds, and one
// sender-limit notice per limited edge. Holds only its dependencies and logger: any thread.
#pragma once

#include <optional>
#include <string_view>

#include "activitymonitor/tessarin/plugin.h"
#include "instr/log/log.h"
#include "notifications/sl_info.h"

namespace vq::activitymonitor::tessarin {

inline constexpr std::string_view kRatePluginName = "rate";

class RatePlugin : public Plugin {
public:
    explicit RatePlugin(PluginDeps deps);

    core::Result<Hits> Do(const core::Context& ctx, const Edges& edges, std::string_view side) override;
    std::string_view Name() const override { return kRatePluginName; }

    // The notice for a limited edge, or none when it is not to be sent (a white-listed sender,
    // or an edge whose shape allows no notice, which is reported).
    std::optional<notifications::SLInfo> buildNotificationPayload(const am::BaseSenderObjectAPI& edge,
                                                                  const am::RateLimitResult& result) const;

private:
    void report(const core::Error& err) const;

    PluginDeps deps_;
    instr::log::Logger logger_;
};

std::unique_ptr<RatePlugin> NewRatePlugin(PluginDeps deps);

}  // namespace vq::activitymonitor::tessarin
