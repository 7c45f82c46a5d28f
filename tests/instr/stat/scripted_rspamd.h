// Test support: an rspamd client whose counters the test sets, or that fails every call; it
// notes the deadline each counter call came with. Set its fields before the calls begin.
#pragma once

#include <optional>
#include <vector>

#include "rspamd/client.h"

namespace vqtest {

class ScriptedRspamd : public vq::rspamd::Client {
public:
    vq::core::Result<vq::rspamd::FilteringSettings> GetFilteringSettings(const vq::core::Context&) override { return {}; }
    vq::core::Result<std::vector<vq::rspamd::RspamdIncomingStatRespItem>> GetIncomingStats(const vq::core::Context& ctx) override {
        ++incomingCalls;
        incomingHadDeadline = ctx.Deadline().has_value();
        if (fail) return vq::core::Fail(vq::core::Error::New("dial unix: refused"));
        return incoming;
    }
    vq::core::Result<vq::rspamd::RspamdOutgoingStatResp> GetOutgoingStats(const vq::core::Context& ctx) override {
        outgoingDeadline = ctx.Deadline();
        if (fail) return vq::core::Fail(vq::core::Error::New("dial unix: refused"));
        return outgoing;
    }
    vq::core::Status LearnHam(const vq::core::Context&, const std::string&, std::string_view) override { return vq::core::Ok(); }
    vq::core::Status PostExecutableAttachmentsFilteringSettings(const vq::core::Context&, bool) override {
        return vq::core::Ok();
    }

    bool fail = false;
    vq::rspamd::RspamdOutgoingStatResp outgoing;
    std::vector<vq::rspamd::RspamdIncomingStatRespItem> incoming;
    std::optional<vq::core::SteadyClock::time_point> outgoingDeadline;
    bool incomingHadDeadline = true;
    int incomingCalls = 0;
};

}  // namespace vqtest
