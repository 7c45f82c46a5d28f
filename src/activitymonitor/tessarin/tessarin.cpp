#include "activitymonitor/tessarin/tessarin.h"

#include <fmt/format.h>

#include <array>
#include <typeinfo>

#include "activitymonitor/tessarin/age_plugin.h"
#include "activitymonitor/tessarin/burst_plugin.h"
#include "activitymonitor/tessarin/pbl_plugin.h"
#include "activitymonitor/tessarin/rate_plugin.h"
#include "activitymonitor/tessarin/whitelist_plugin.h"
#include "core/gofmt.h"

namespace vq::activitymonitor::tessarin {

namespace log = instr::log;
using core::Fail;
using core::Result;

namespace {

constexpr std::string_view kDirectionIn = "in";

struct pluginKind {
    std::string_view name;
    std::unique_ptr<Plugin> (*make)(const PluginDeps&);
};

// The rows' order is the order the chain runs in.
const std::array<pluginKind, 6> kPluginTable{{
    {kWhitelistPluginName, [](const PluginDeps& d) -> std::unique_ptr<Plugin> { return NewWhitelistPlugin(d.env); }},
    {kRatePluginName, [](const PluginDeps& d) -> std::unique_ptr<Plugin> { return NewRatePlugin(d); }},
    {kSPBLPluginName, [](const PluginDeps&) -> std::unique_ptr<Plugin> { return NewSPBLPlugin(); }},
    {kPBLPluginName, [](const PluginDeps&) -> std::unique_ptr<Plugin> { return NewPBLPlugin(); }},
    {kAgePluginName, [](const PluginDeps& d) -> std::unique_ptr<Plugin> { return NewAgePlugin(d.env->clock); }},
    {kBurstPluginName, [](const PluginDeps& d) -> std::unique_ptr<Plugin> { return NewBurstPlugin(d.env); }},
}};

// Only these two decide about a sender: once they hit, the describing plugins have nothing to add.
bool stopsTheChain(std::string_view name) { return name == kWhitelistPluginName || name == kRatePluginName; }

}  // namespace

Result<std::unique_ptr<Tessarin>> NewTessarin(const std::vector<std::string>& names, PluginDeps deps) {
    std::array<std::unique_ptr<Plugin>, kPluginTable.size()> filed;
    for (const auto& name : names) {
        size_t i = 0;
        while (i < kPluginTable.size() && kPluginTable[i].name != name) ++i;
        if (i == kPluginTable.size()) return Fail(fmt::format("unknown tessarin plugin name {}", core::Quote(name)));
        // A builder that forgot the notifier would otherwise fail at the first limited sender.
        if (kPluginTable[i].name == kRatePluginName && !deps.notifier)
            return Fail("the rate plugin is built without a notifier");
        filed[i] = kPluginTable[i].make(deps);
    }
    std::vector<std::unique_ptr<Plugin>> plugins;
    for (auto& p : filed)
        if (p) plugins.push_back(std::move(p));
    auto t = std::make_unique<Tessarin>(std::move(deps.env), std::move(plugins));
    log::Instance().With({log::String("component", "tessarin")}).Info("tessarin created", {log::Strings("plugins", names)});
    return t;
}

Tessarin::Tessarin(std::shared_ptr<const am::Env> env, std::vector<std::unique_ptr<Plugin>> plugins)
    : env_(std::move(env)), plugins_(std::move(plugins)), logger_(log::Instance().With({log::String("component", "tessarin")})) {}

Result<v1::TessarinResponse> Tessarin::Analyze(const core::Context& ctx, const v1::TessarinReq& req) const {
    if (req.Direction && *req.Direction == kDirectionIn) return analyzeIncoming(ctx, req);
    return analyzeOutgoing(ctx, req);
}

Result<v1::TessarinResponse> Tessarin::analyzeOutgoing(const core::Context& ctx, const v1::TessarinReq& req) const {
    auto edges = VQ_TRY(am::TransformRateSoReq(env_, &req));
    std::vector<Hits> results;
    results.reserve(plugins_.size());
    // The verdict's counts (every edge's, and the rate-limited mark) are submitted as one once
    // it has decided: a verdict that fails on its way has counted nothing, so that a caller's
    // retry does not count an edge twice.
    am::CountingBatch counts;
    LentToEdges collect{edges, [&](const Edges::value_type& e, bool lend) { e->CollectCounts(lend ? &counts : nullptr); }};
    {
        // The plugins read the message's objects in one read transaction: after a commit every
        // transaction start reads the pages it needs anew, and a verdict comes between commits
        // of the others. It ends before the counting writes below.
        db::ReadSession reads(env_->db);
        LentToEdges share{edges, [&](const Edges::value_type& e, bool lend) { e->ShareReads(lend ? &reads : nullptr); }};
        for (const auto& p : plugins_) {
            auto hits = p->Do(ctx, edges, kSenderSide);
            if (!hits) return Fail(core::Wrapf(hits.error(), "plugin {} failed", p->Name()));
            const bool stop = !hits->empty() && stopsTheChain(p->Name());
            results.push_back(std::move(*hits));
            if (stop) {
                if (logger_.Enabled(log::Level::Debug))
                    logger_.Debug("break analyze", {log::String("pluginHit", std::string(p->Name()))});
                break;
            }
        }
    }
    // Every message counts, also one that a white list let through or a limit stopped: the
    // limits are about what senders try to send.
    for (const auto& edge : edges)
        if (auto st = edge->IncrementHamMessages(ctx); !st) return Fail(core::Wrap(st.error(), "failed to increment ham"));
    if (auto st = am::SubmitCounts(ctx, *env_, counts.Take()); !st)
        return Fail(core::Wrap(st.error(), "failed to increment ham"));
    return mergePluginResults(std::move(results));
}

Result<v1::TessarinResponse> Tessarin::analyzeIncoming(const core::Context& ctx, const v1::TessarinReq& req) const {
    std::vector<std::string> authOnly;
    const std::vector<std::string>* recipients = &req.RcptEmails;
    if (recipients->empty()) {
        if (!req.AuthName || req.AuthName->empty()) return v1::TessarinResponse{};
        authOnly.push_back(*req.AuthName);
        recipients = &authOnly;
    }
    const Plugin* named = nullptr;
    for (const auto& p : plugins_)
        if (p->Name() == kWhitelistPluginName) {
            named = p.get();
            break;
        }
    if (!named) return v1::TessarinResponse{};
    const auto* wl = dynamic_cast<const WhitelistPlugin*>(named);
    if (!wl) return Fail(fmt::format("whitelist plugin has unexpected type {}", typeid(static_cast<const Plugin&>(*named)).name()));
    auto hits = wl->CheckAllRecipients(ctx, *recipients);
    if (!hits) return Fail(core::Wrapf(hits.error(), "plugin {} failed", named->Name()));
    if (hits->empty()) return v1::TessarinResponse{};
    if (logger_.Enabled(log::Level::Debug))
        logger_.Debug("all recipients whitelisted", {log::Strings("recipients", *recipients)});
    std::vector<Hits> results;
    results.push_back(std::move(*hits));
    return mergePluginResults(std::move(results));
}

v1::TessarinResponse mergePluginResults(std::vector<Hits> results) {
    v1::TessarinResponse resp;
    // A message has few objects: a linear search beats building a key per hit.
    for (auto& hits : results) {
        for (auto& h : hits) {
            v1::VObjectResult* obj = nullptr;
            for (auto& o : resp.Tessarin)
                if (o.Type == h.SenderObjectType && o.Name == h.SenderObjectName) {
                    obj = &o;
                    break;
                }
            if (!obj) {
                obj = &resp.Tessarin.emplace_back();
                obj->Name = std::move(h.SenderObjectName);
                obj->Type = std::move(h.SenderObjectType);
            }
            obj->Hits.push_back(std::move(h.Item));
        }
    }
    return resp;
}

}  // namespace vq::activitymonitor::tessarin
