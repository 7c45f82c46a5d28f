// The age plugin: for each edge and its parents, the first day its daily statistics hold (the
// current time for an object without any). Holds only its clock and logger: any thread.
#pragma once

#include <string_view>

#include "activitymonitor/tessarin/plugin.h"
#include "instr/log/log.h"

namespace vq::activitymonitor::tessarin {

inline constexpr std::string_view kAgePluginName = "age";

class AgePlugin : public Plugin {
public:
    explicit AgePlugin(std::shared_ptr<core::Clock> clock);
    core::Result<Hits> Do(const core::Context& ctx, const Edges& edges, std::string_view side) override;
    std::string_view Name() const override { return kAgePluginName; }

private:
    std::shared_ptr<core::Clock> clock_;
    instr::log::Logger logger_;
};

std::unique_ptr<AgePlugin> NewAgePlugin(std::shared_ptr<core::Clock> clock);

}  // namespace vq::activitymonitor::tessarin
