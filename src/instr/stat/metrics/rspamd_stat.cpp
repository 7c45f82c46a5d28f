/*
 * Asks rspamd for its counters at each payload and shapes the answer as samples stamped with
 * version and identity. Both sources get their client through clientOf and fail the payload when
 * there is none. The outgoing source gives at most one sample; the incoming one flattens accounts
 * and domains into a list, offers it to the store queue and returns it as a single element.
 */
#include "core/required.h"
#include "instr/stat/metrics/rspamd_stat.h"

#include "helpers/json.h"
#include "version/version.h"

namespace vq::instr::stat::metrics {

namespace {

std::shared_ptr<rspamd::Client>& clientOf(std::shared_ptr<rspamd::Client>& held, const ClientFactory& make) {
    // A client is kept once made. A factory that gives null leaves the holder empty, so the next
    // payload calls it again. An unset factory is not called, as that would throw.
    if (!held && make) held = make();
    return held;
}

}  // namespace

RspamdStat::RspamdStat(ClientFactory newClient, std::shared_ptr<environment::Environment> identity)
    : newClient_(std::move(newClient)),
      identity_(core::Required(std::move(identity), "rspamd source identity")),
      logger_(log::Instance().With({log::String("component", "rspamdStat")})) {}

core::Result<boost::json::array> RspamdStat::Payload() {
    auto& client = clientOf(client_, newClient_);
    if (!client) return core::Fail(core::Error::New("failed to get rspamd out_stat response: no rspamd client"));
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), kRspamdStatTimeout);
    auto resp = client->GetOutgoingStats(ctx);
    // Comes before the result is checked, so the failure path cancels the context too.
    cancel();
    if (!resp) return core::Fail(core::Wrap(resp.error(), "failed to get rspamd out_stat response"));
    // Both counters must be zero for nothing to be sent; 0 and 3 still make a sample.
    if (resp->NoAction == 0 && resp->Reject == 0) return boost::json::array{};
    const auto& identity = identity_;
    RspamdSample s;
    s.TQVer = std::string(version::Version);
    s.ServerID = identity->ServerID();
    s.VRID = identity->VRID();
    s.NoAction = resp->NoAction;
    s.Reject = resp->Reject;
    boost::json::array out;
    out.emplace_back(ToJson(s));
    // The sample is encoded again just for the log, so the level is checked first. A failed
    // encoding logs an empty text and does not fail the payload.
    if (logger_.Enabled(log::Level::Debug)) {
        auto text = helpers::Encode(out.front(), 0, helpers::KeyOrder::AsStored);
        logger_.Debug("Outgoing stat sample", {text ? log::Json("sample", *text) : log::String("sample", "")});
    }
    return out;
}

RspamdIncomingStat::RspamdIncomingStat(ClientFactory newClient, std::shared_ptr<environment::Environment> identity)
    : newClient_(std::move(newClient)),
      identity_(core::Required(std::move(identity), "rspamd source identity")),
      logger_(log::Instance().With({log::String("component", "rspamdIncomingStat")})) {}

core::Result<boost::json::array> RspamdIncomingStat::Payload() {
    auto& client = clientOf(client_, newClient_);
    if (!client) return core::Fail(core::Error::New("failed to build rspamd stat request: no rspamd client"));
    // Only the client's own request time-out bounds this call.
    auto resp = client->GetIncomingStats(core::Context::Background());
    if (!resp) return core::Fail(core::Wrap(resp.error(), "failed to build rspamd stat request"));
    const auto& identity = identity_;
    // Read once before the loop, so the whole list carries the same identity even if a reset
    // stores a new one meanwhile.
    const std::string serverID = identity->ServerID(), vrid = identity->VRID();
    std::vector<RspamdIncomingSample> samples;
    // Two accounts with 2 and 3 domains give 5 samples; an account without domains gives none.
    for (const auto& item : *resp)
        for (const auto& d : item.Domains)
            samples.push_back({std::string(version::Version), serverID, vrid, item.Account, d.Domain, d.Reject, d.NoAction});
    // The store queue never makes the collector wait: a full one loses this list's storage.
    if (!samples.empty() && statChan_) statChan_->TryPush(samples);
    boost::json::array list;
    list.reserve(samples.size());
    for (const auto& s : samples) list.push_back(ToJson(s));
    if (logger_.Enabled(log::Level::Debug)) {
        auto text = helpers::Encode(list, 0, helpers::KeyOrder::AsStored);
        logger_.Debug("Incoming stat sample", {text ? log::Json("sample", *text) : log::String("sample", "")});
    }
    boost::json::array out;
    // The list is nested, not spread: two samples give [[a, b]], none give [[]]. The outer array
    // is thus never empty, which a Metric would use to say there is nothing to send.
    out.emplace_back(std::move(list));
    return out;
}

}  // namespace vq::instr::stat::metrics
