// The white-list plugin: hits on white-listed senders of an outgoing message and, for incoming
// mail, the check that every recipient is white-listed. Holds only its environment and logger:
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "activitymonitor/tessarin/plugin.h"
#include "instr/log/log.h"

namespace vq::activitymonitor::tessarin {

inline constexpr std::string_view kWhitelistPluginName = "whitelist";

class WhitelistPlugin : public Plugin {
public:
    explicit WhitelistPlugin(std::shared_ptr<const am::Env> env);

    core::Result<Hits> Do(const core::Context& ctx, const Edges& edges, std::string_view side) override;
    std::string_view Name() const override { return kWhitelistPluginName; }

    // One hit per recipient when every recipient is listed on the recipient side, by its
    // address or through its domain; no hits as soon as one is not.
    core::Result<Hits> CheckAllRecipients(const core::Context& ctx, const std::vector<std::string>& recipients) const;

private:
    void appendResultFromPopulate(Hits& hits, const am::BaseSenderObjectAPI& so) const;
    void appendResultFromDB(const core::Context& ctx, Hits& hits, const am::BaseSenderObjectAPI& so,
                            std::string_view side) const;
    static void appendHit(Hits& hits, const am::BaseSenderObjectAPI& so);

    std::shared_ptr<const am::Env> env_;
    instr::log::Logger logger_;
};

std::unique_ptr<WhitelistPlugin> NewWhitelistPlugin(std::shared_ptr<const am::Env> env);

// The text after the last at sign; empty without one or when the address ends with it.
std::string_view domainFromEmail(std::string_view address);

}  // namespace vq::activitymonitor::tessarin
