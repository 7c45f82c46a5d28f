/*
 * Translates wire types into calls on the sender-object, white-list, view and proxy models, and
 * their answers back into wire types. Verdicts go through the plugin chain, which HewHTTPAPI
 * builds before the facade that owns it; limits, lists, statistics and spam counts go straight to
 * the models. HTTPAPI keeps the environment it was built with, while the free functions take it as
 * an argument and need no facade.
 */
#include "activitymonitor/http_api.h"

#include <fmt/format.h>

#include <optional>

#include "activitymonitor/tessarin/tessarin.h"
#include "db/sql/errors.h"
#include "models/am/proxy/proxy.h"
#include "models/am/sender_object.h"
#include "models/am/view/view.h"
#include "models/am/wbl.h"

namespace vq::activitymonitor {

namespace am = models::am;
namespace log = instr::log;
using namespace am::constants;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;

HTTPAPI::HTTPAPI(std::shared_ptr<const am::Env> env, std::unique_ptr<tessarin::Tessarin> analyzer)
    : env_(std::move(env)),
      analyzer_(std::move(analyzer)),
      logger_(log::Instance().With({log::String("component", "activityMonitor.HTTPAPI")})) {}

// Defined here because the header only forward-declares Tessarin, and unique_ptr needs the
// complete type to delete it.
HTTPAPI::~HTTPAPI() = default;

Result<v1::TessarinResponse> HTTPAPI::Analyze(const core::Context& ctx, const v1::TessarinReq& req) {
    return analyzer_->Analyze(ctx, req);
}

Status HTTPAPI::UpdateLimit(const core::Context& ctx, const std::string& soType, const std::string& id,
                            const v1::SOLimit& limit) {
    // A body that names no limit must not pass for the server default (-1).
    if (!limit.Limit) return Fail(ErrEmptyLimit);
    // The lookup comes after the body check, so an empty body gives ErrEmptyLimit even when the
    // type word is unknown too.
    auto so = VQ_TRY(am::NewTypedSenderObject(env_, soType, id));
    return so->UpdateLimit(ctx, *limit.Limit);
}

Status HTTPAPI::WhitelistOperation(const core::Context& ctx, const std::string& operation, const std::string&,
                                   const std::string& soType, const std::string& name) {
    // The record is filled before the operation word is looked at; an unknown word then fails with
    // nothing stored. Who is not set here, so the record keeps the model's own default side.
    am::WhiteBlackList rec;
    rec.SoType = soTypeByName(soType);
    rec.SoName = name;
    rec.ListType = SoWBListWhitelist;
    rec.ExpirationDate = am::defaultExpirationDate;
    if (operation == "create") return rec.Create(ctx, *env_);
    if (operation == "delete") return rec.Delete(ctx, *env_);
    return Fail(fmt::format("unknown wb operation: {}", operation));
}

Result<v1::WhitelistGetResp> HTTPAPI::GetWhitelisted(const core::Context& ctx, const std::string& side) {
    auto records = VQ_TRY(am::GetWhitelistedObjects(ctx, *env_, side));
    v1::WhitelistGetResp resp;
    for (auto& r : records) {
        // Records of other types are left out of the answer. The names can be moved out because
        // the records are a local result.
        if (r.SoType == SoTypeSenderEmail) resp.Emails.push_back(std::move(r.SoName));
        if (r.SoType == SoTypeDomain) resp.Domains.push_back(std::move(r.SoName));
    }
    return resp;
}

Status HTTPAPI::PostWhitelist(const core::Context& ctx, const std::string& side, const std::string& operation,
                              const std::vector<v1::WhitelistPostReq>& items) {
    const bool add = operation == "add";
    // Unlike in WhitelistOperation, an unknown word is answered with success.
    if (!add && operation != "remove") return Ok();
    std::optional<core::Error> last;
    for (const auto& item : items) {
        am::WhiteBlackList rec;
        rec.SoName = item.Value;
        rec.ListType = SoWBListWhitelist;
        rec.Who = side;
        // Left unset, the expiry becomes "never" when the record is stored.
        if (item.Type == "domain") rec.SoType = SoTypeDomain;
        if (item.Type == "email") rec.SoType = SoTypeSenderEmail;
        auto st = add ? rec.Create(ctx, *env_) : rec.Delete(ctx, *env_);
        // Each failure is logged because only the last one is returned: if items 1 and 2 of three
        // fail, both are logged, item 3 is still tried and the error of item 2 comes back.
        if (!st) {
            logger_.Error("whitelist operation failed", {log::String("operation", operation),
                                                         log::String("objType", item.Type),
                                                         log::String("value", item.Value), log::Err(st.error())});
            last = st.error();
        }
    }
    if (last) return Fail(*last);
    return Ok();
}

Result<std::shared_ptr<API>> HewHTTPAPI(std::shared_ptr<const am::Env> env, notifications::Notifier& notifier,
                                        const std::vector<std::string>& pluginNames) {
    tessarin::PluginDeps deps;
    // Copied, not moved, because the facade takes env itself below.
    deps.env = env;
    deps.notifier = &notifier;
    auto chain = VQ_TRY(tessarin::NewTessarin(pluginNames, std::move(deps)));
    return std::shared_ptr<API>(std::make_shared<HTTPAPI>(std::move(env), std::move(chain)));
}

// Works in two steps: the edges put their counts into one batch, then SubmitCounts stores it. A
// failure in the first step returns before the submission, so nothing from the batch is stored.
Status IncrSpam(const core::Context& ctx, std::shared_ptr<const am::Env> env, const v1::TessarinReq& req) {
    auto edges = am::TransformRateSoReq(env, &req);
    if (!edges) return Fail(core::Wrap(edges.error(), "increment spam failed cause build objects failed"));
    // Every edge's re-mark or none of them, as a verdict's counts.
    am::CountingBatch counts;
    {
        // The batch is declared outside this block and collect inside it, so on each way out the
        // edges are handed a null pointer before counts is emptied or destroyed.
        tessarin::LentToEdges collect{*edges, [&](const tessarin::Edges::value_type& e, bool lend) {
                                          e->CollectCounts(lend ? &counts : nullptr);
                                      }};
        for (const auto& edge : *edges)
            if (auto st = edge->IncrementSpamMessages(ctx); !st)
                return Fail(core::Wrap(st.error(), "failed to increment spam"));
    }
    if (auto st = am::SubmitCounts(ctx, *env, counts.Take()); !st)
        return Fail(core::Wrap(st.error(), "failed to increment spam"));
    return Ok();
}

// The references name the models' and the database's own error objects, so callers can test for
// them without including those headers.
const core::Error& ErrUnknownSenderObjectType = am::ErrUnknownSenderObjectType;
const core::Error& ErrSenderObjectDoesNotExist = am::ErrSenderObjectDoesNotExist;
const core::Error ErrEmptyLimit = core::Error::Fixed("empty limit field for sender object");
const core::Error& ErrVerdictTxEnded = db::sql::ErrTxDone;
const int64_t kMaxRecipientCount = am::constants::kMaxRecipientCount;
bool IsVerdictRequestError(const core::Error& err) { return am::IsVerdictRequestError(err); }
const std::chrono::seconds kStatsTimeout = am::view::kSelectTimeout;

core::Context WithMTAID(const core::Context& parent, std::string mtaID) { return am::WithMTAID(parent, std::move(mtaID)); }

Result<std::vector<v1::AccountSO>> SelectStats(const core::Context& ctx, const am::Env& env, const StatsQuery& q) {
    // Copied field by field: a filter added to StatsQuery has no effect until it is copied here
    // too.
    am::view::AggregatedView v;
    v.AccountName = q.AccountName;
    v.Domain = q.Domain;
    v.ScriptName = q.ScriptName;
    v.SenderEmail = q.SenderEmail;
    v.WhitelistedOnly = q.WhitelistedOnly;
    v.RateLimitedOnly = q.RateLimitedOnly;
    v.Since = q.Since;
    v.Limit = q.Limit;
    v.Offset = q.Offset;
    v.OrderBy = q.OrderBy;
    return v.Select(ctx, env);
}

v1::LimitsDefault ServerLimits(const am::Env& env) {
    auto l = env.limits->GetServerLimits();
    // The braces fill the fields by position, so this order must follow the generated struct; a
    // reordering there could put a limit in the wrong field without a compile error.
    return v1::LimitsDefault{l.Account, l.Domain, static_cast<v1::LimitsDefaultLimitMode>(l.LimitMode), l.Script,
                             l.SenderEmail};
}

Status UpdateServerLimits(const core::Context& ctx, const am::Env& env, const v1::LimitsDefault& l) {
    // A mode outside 1 and 2 is stored as 1; one beyond the enumeration's range must not wrap
    // into 1 or 2 on the way.
    auto mode = l.LimitMode == am::constants::LimitModeByRecipients ? am::constants::LimitModeByRecipients
                : l.LimitMode == am::constants::LimitModeBySender ? am::constants::LimitModeBySender
                                                                  : static_cast<am::constants::LimitMode>(0);
    // A wire mode of 7, for example, reaches this call as 0, while 1 and 2 go through as they are.
    return am::proxy::UpdateServerLimits(*env.limits, *env.cache, ctx, mode, l.Account, l.Domain, l.Script,
                                         l.SenderEmail);
}

}  // namespace vq::activitymonitor
