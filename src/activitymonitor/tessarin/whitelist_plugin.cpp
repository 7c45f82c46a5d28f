/*
 * Finds white-listed objects and turns each into a hit of weight 1.0. Do serves the plugin chain:
 * it populates each edge, then judges the edge and its domain parent, by the loaded flag on the
 * sender side and by a table lookup on any other side. CheckAllRecipients serves incoming mail
 * without edges and is all or nothing. The two treat a failed lookup differently: Do logs it and
 * goes on, CheckAllRecipients returns the error.
 */
#include "activitymonitor/tessarin/whitelist_plugin.h"

#include <fmt/format.h>

#include "core/gofmt.h"

namespace vq::activitymonitor::tessarin {

namespace log = instr::log;
using namespace am::constants;
using core::Fail;
using core::Result;

namespace {

// Type names written into recipient hits; the lookups use the SoType constants instead.
constexpr std::string_view kTypeSenderEmail = "sender_email";
constexpr std::string_view kTypeDomain = "domain";

// Name and type are the key mergePluginResults groups by, so both must be the same for equal
// objects.
models::PluginResult recipientHit(std::string name, std::string_view type) {
    return {std::move(name), std::string(type), {std::string(kWhitelistPluginName), 1.0}};
}

}  // namespace

WhitelistPlugin::WhitelistPlugin(std::shared_ptr<const am::Env> env)
    : env_(std::move(env)), logger_(log::Instance().With({log::String("plugin", std::string(kWhitelistPluginName))})) {}

std::unique_ptr<WhitelistPlugin> NewWhitelistPlugin(std::shared_ptr<const am::Env> env) {
    return std::make_unique<WhitelistPlugin>(std::move(env));
}

// Searches from the end, so a@b@c gives c. The result points into the argument and must not
// outlive it.
std::string_view domainFromEmail(std::string_view address) {
    auto at = address.rfind('@');
    if (at == std::string_view::npos) return {};
    return address.substr(at + 1);
}

void WhitelistPlugin::appendHit(Hits& hits, const am::BaseSenderObjectAPI& so) {
    hits.push_back(hitOn(so, kWhitelistPluginName, 1.0));
}

void WhitelistPlugin::appendResultFromPopulate(Hits& hits, const am::BaseSenderObjectAPI& so) const {
    if (so.IsWhitelisted()) appendHit(hits, so);
}

// A failed lookup is logged and counts as not listed, so one bad read costs a hit but not the
// whole verdict.
void WhitelistPlugin::appendResultFromDB(const core::Context& ctx, Hits& hits, const am::BaseSenderObjectAPI& so,
                                         std::string_view side) const {
    am::WhiteBlackList rec;
    rec.SoType = so.GetType();
    rec.SoName = so.GetName();
    auto listed = rec.IsWhitelisted(ctx, *env_, std::string(side));
    if (!listed) {
        logger_.Error("failed to check whitelist", {log::Err(listed.error()), log::String("soName", so.GetName()),
                                                    log::String("who", std::string(side))});
        return;
    }
    if (*listed) appendHit(hits, so);
}

Result<Hits> WhitelistPlugin::Do(const core::Context& ctx, const Edges& edges, std::string_view side) {
    Hits hits;
    const bool senderSide = side == kSenderSide;
    for (const auto& edge : edges) {
        // Must come before the sender branch, which reads the flag from the object instead of
        // asking the table.
        if (auto st = edge->Populate(ctx, PeriodNone); !st) return Fail(core::Wrap(st.error(), "populate failed"));
        const am::BaseSenderObjectAPI* parent = edge->GetParent();
        // The account is never looked at: only the address and its domain white-list a sender.
        const bool domainParent = parent && parent->GetType() == SoTypeDomain;
        if (senderSide) {
            appendResultFromPopulate(hits, *edge);
            if (domainParent) appendResultFromPopulate(hits, *parent);
        } else {
            appendResultFromDB(ctx, hits, *edge, side);
            if (domainParent) appendResultFromDB(ctx, hits, *parent, side);
        }
    }
    return hits;
}

Result<Hits> WhitelistPlugin::CheckAllRecipients(const core::Context& ctx,
                                                 const std::vector<std::string>& recipients) const {
    const std::string side(kRecipientSide);
    Hits hits;
    // A recipient yields at most one hit, by address or by domain, so this capacity is enough.
    hits.reserve(recipients.size());
    for (const auto& rcpt : recipients) {
        // An empty address names no one, so no list can hold it: the recipient is not listed.
        if (rcpt.empty()) {
            if (logger_.Enabled(log::Level::Debug)) logger_.Debug("recipient not whitelisted: empty address");
            // Returns a fresh list to drop the hits gathered so far: with two listed recipients
            // and an empty third, the caller gets none, not two.
            return Hits{};
        }
        am::WhiteBlackList rec;
        rec.SoType = SoTypeSenderEmail;
        rec.SoName = rcpt;
        auto listed = rec.IsWhitelisted(ctx, *env_, side);
        if (!listed)
            return Fail(core::Wrapf(listed.error(), "failed to check recipient whitelist for {}", core::Quote(rcpt)));
        if (*listed) {
            hits.push_back(recipientHit(rcpt, kTypeSenderEmail));
            continue;
        }
        std::string_view domain = domainFromEmail(rcpt);
        if (domain.empty()) {
            if (logger_.Enabled(log::Level::Debug))
                logger_.Debug("recipient not whitelisted and has no domain", {log::String("rcpt", rcpt)});
            return Hits{};
        }
        // The same record is reused for the second lookup, so both type and name have to be
        // replaced.
        rec.SoType = SoTypeDomain;
        rec.SoName = std::string(domain);
        listed = rec.IsWhitelisted(ctx, *env_, side);
        if (!listed)
            return Fail(core::Wrapf(listed.error(), "failed to check recipient domain whitelist for {}",
                                    core::Quote(rec.SoName)));
        if (!*listed) {
            if (logger_.Enabled(log::Level::Debug))
                logger_.Debug("recipient not whitelisted",
                              {log::String("rcpt", rcpt), log::String("domain", rec.SoName)});
            return Hits{};
        }
        // The hit names the domain, not the recipient. Two recipients in one listed domain give
        // two equal hits, which mergePluginResults files under one object.
        hits.push_back(recipientHit(std::move(rec.SoName), kTypeDomain));
    }
    return hits;
}

}  // namespace vq::activitymonitor::tessarin
