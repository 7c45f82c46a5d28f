/*
 * Turns an exceeded hourly limit into a hit and, where one can be built, a notice. Do asks each
 * edge whether it is limited; buildNotificationPayload then finds the names and the limit for the
 * notice through the edge's parent links. A missing notice does not take away the hit.
 */
#include "activitymonitor/tessarin/rate_plugin.h"

#include <fmt/format.h>

#include "core/gofmt.h"
#include "instr/sentry/sentry.h"

namespace vq::activitymonitor::tessarin {

namespace log = instr::log;
using namespace am::constants;
using core::Result;
using notifications::SLInfo;

RatePlugin::RatePlugin(PluginDeps deps)
    : deps_(std::move(deps)), logger_(log::Instance().With({log::String("plugin", std::string(kRatePluginName))})) {}

std::unique_ptr<RatePlugin> NewRatePlugin(PluginDeps deps) { return std::make_unique<RatePlugin>(std::move(deps)); }

void RatePlugin::report(const core::Error& err) const {
    // Errors that come here cost the notice only; Do keeps the hit and does not fail because of
    // them.
    if (deps_.report) {
        deps_.report(err);
        return;
    }
    instr::sentry::Hub::Current()->Clone()->CaptureException(err);
}

Result<Hits> RatePlugin::Do(const core::Context& ctx, const Edges& edges, std::string_view) {
    Hits hits;
    for (const auto& edge : edges) {
        auto rl = VQ_TRY(edge->RateLimited(ctx, PeriodLastHour));
        if (!rl.RateLimited) continue;
        // Built before the hit because the next statement moves the name out of rl.
        auto notice = buildNotificationPayload(*edge, rl);
        // The hit names the object whose limit was reached, which need not be the edge: an address
        // stopped by its domain's limit gives a hit on the domain.
        hits.push_back({std::move(rl.Cause.SoName), std::string(String(rl.Cause.SoType)),
                        {std::string(kRatePluginName), 1.0}});
        if (notice) deps_.notifier->Notify(std::move(*notice));
    }
    return hits;
}

// Returns nothing in two kinds of case: a fault, which is reported, and a white-listed address or
// domain, which stays silent.
std::optional<SLInfo> RatePlugin::buildNotificationPayload(const am::BaseSenderObjectAPI& edge,
                                                           const am::RateLimitResult& result) const {
    SLInfo info;
    info.Cause = result.Cause.SoType;
    const am::BaseSenderObjectAPI* parent = edge.GetParent();
    switch (edge.GetType()) {
        case SoTypeSenderEmail: {
            // An address needs two levels above it, the domain and then the account; both are
            // checked before a name is read from them.
            const am::BaseSenderObjectAPI* account = parent ? parent->GetParent() : nullptr;
            if (!parent || parent->GetType() != SoTypeDomain || !account) {
                report(core::Error::New(fmt::format("empty parents information for sender email: {}", edge.GetName())));
                return std::nullopt;
            }
            // The owner of a listed address has asked not to be told about it.
            if (edge.IsWhitelisted() || parent->IsWhitelisted()) return std::nullopt;
            info.Account = account->GetName();
            // The limit comes from the object that caused the stop, and names are filled only down
            // to its level: a domain cause sets Account and Domain but not Sender, an account
            // cause sets Account alone.
            switch (result.Cause.SoType) {
                case SoTypeDomain:
                    info.Domain = parent->GetName();
                    info.Limit = parent->GetLimits();
                    break;
                case SoTypeSenderEmail:
                    info.Domain = parent->GetName();
                    info.Sender = edge.GetName();
                    info.Limit = edge.GetLimits();
                    break;
                default: info.Limit = account->GetLimits(); break;
            }
            return info;
        }
        case SoTypeScript: {
            if (!parent) {
                report(core::Error::New(fmt::format("empty parents information for script: {}", edge.GetName())));
                return std::nullopt;
            }
            // A script's parent is taken as its account directly, so no domain is filled in.
            info.Account = parent->GetName();
            if (result.Cause.SoType == SoTypeScript) {
                info.Sender = edge.GetName();
                info.Limit = edge.GetLimits();
            } else {
                info.Limit = parent->GetLimits();
            }
            return info;
        }
        // Addresses and scripts are the only edges a notice can be built for; an account or a
        // domain as edge ends here.
        default:
            report(core::Error::New(fmt::format("failed to build notification payload: wrong sender object type - {}",
                                                core::Quote(String(edge.GetType())))));
            return std::nullopt;
    }
}

}  // namespace vq::activitymonitor::tessarin
