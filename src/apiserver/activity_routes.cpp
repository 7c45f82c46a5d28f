// The handlers check the input, set the deadlines and map the monitor's errors to statuses;
// what is stored, and how, is decided in the activity monitor.
#include "apiserver/activity_routes.h"

#include <boost/json/value_from.hpp>
#include <fmt/format.h>

#include "activitymonitor/view_json.h"
#include "apiserver/body.h"
#include "apiserver/middleware.h"
#include "apiserver/not_implemented_routes.h"
#include "apiserver/util/parse.h"
#include "helpers/json.h"

namespace vq::apiserver {

namespace log = instr::log;
namespace json = boost::json;
namespace v1 = activitymonitor::generated::api::v1;
using core::Error;

namespace {

const Error ErrMissingBody = Error::New("missing body");

// The body as one record; no body, an unreadable, an oversized or a malformed one is the 400
// of the change routes.
template <typename T>
core::Result<T> changeBody(Request& r) {
    // Checked before decoding, so that a request without a body gets its own message instead of a
    // parse error.
    if (!r.HasBody()) return core::Fail(ErrMissingBody);
    T out;
    if (auto st = DecodeBody(r, out, kMaxActivityBody); !st) return core::Fail(core::Wrap(st.error(), "failed to parse body"));
    return out;
}

// The record as its type name and each field's name and value.
std::string goSyntax(const v1::LimitsDefault& l) {
    // Doubled braces are fmt's escape for literal ones: the text starts
    // v1.LimitsDefault{Account:-1, when the account limit is -1.
    return fmt::format("v1.LimitsDefault{{Account:{}, Domain:{}, LimitMode:{}, Script:{}, SenderEmail:{}}}", l.Account,
                       l.Domain, l.LimitMode, l.Script, l.SenderEmail);
}

// Status 200 without a body, for handlers that have nothing to return.
HandlerResult ok() { return {std::nullopt, 200, std::nullopt}; }

}  // namespace

// The api may be null, and Register decides what that means for the routes; env is dereferenced by
// the handlers without a check and must be set.
ActivityRoutes::ActivityRoutes(std::shared_ptr<const models::am::Env> env, std::shared_ptr<activitymonitor::API> api,
                               log::Logger logger)
    : env_(std::move(env)), api_(std::move(api)), logger_(std::move(logger)) {}

// Files each route with the same two steps ahead of its handler. The handlers are bound to this
// object, so it has to live as long as the routes are served.
void ActivityRoutes::Register(RouteTable& routes, const Steps& steps) const {
    using Method = HandlerResult (ActivityRoutes::*)(ResponseWriter&, Request&) const;
    // needsAPI marks the handlers that dereference api_. Without an api they are replaced here,
    // once, by a NotImplemented answer, which is why they don't test the pointer themselves. A new
    // handler that uses api_ must pass true.
    auto add = [&](const char* method, const char* path, Method h, const char* name, bool needsAPI) {
        routes.Add(method, path,
                   {steps.Identify(), steps.Root(), needsAPI && !api_ ? NotImplemented(name) : Bind(this, h)});
    };
    add("GET", "/so/stats", &ActivityRoutes::activityMonitorStats, "activityMonitorStats", false);
    add("PUT", "/so/{id}/{sender_object_type}/limit", &ActivityRoutes::updateSenderObjectLimit,
        "updateSenderObjectLimit", true);
    add("PUT", "/so/{id}/{sender_object_type}/whitelist", &ActivityRoutes::whitelistSenderObjectAPI,
        "whitelistSenderObjectAPI", true);
    add("GET", "/so/limits/defaults", &ActivityRoutes::getActivityMonitoDefaultServerSettings,
        "getActivityMonitoDefaultServerSettings", false);
    add("POST", "/so/limits/defaults", &ActivityRoutes::updateActivityMonitoDefaultServerSettings,
        "updateActivityMonitoDefaultServerSettings", false);
}

// Builds the query from the URL parameters and returns the selected page as JSON. The parsers get
// the logger and their outcome is not checked here, so this handler does not refuse a malformed
// number or flag.
HandlerResult ActivityRoutes::activityMonitorStats(ResponseWriter&, Request& r) const {
    const auto q = r.Query();
    activitymonitor::StatsQuery v;
    v.WhitelistedOnly = util::ParseBoolean(FirstValue(q, "whitelisted_only"), "whitelisted_only", logger_);
    v.RateLimitedOnly = util::ParseBoolean(FirstValue(q, "rate_limited_only"), "rate_limited_only", logger_);
    // The two filters exclude each other; asking for both is logged and answered with 200 and no
    // body, and no query runs.
    if (v.WhitelistedOnly && v.RateLimitedOnly) {
        logger_.Warn("whitelisted_only and rate_limited_only params can't be used simultaneously");
        return ok();
    }
    v.AccountName = FirstValue(q, "account_name");
    v.Domain = FirstValue(q, "domain");
    v.SenderEmail = FirstValue(q, "sender_email");
    v.ScriptName = FirstValue(q, "script_name");
    v.Since = util::ParseInt64(FirstValue(q, "since"), "since", logger_);
    v.Limit = util::ParseInt(FirstValue(q, "limit"), "limit", logger_);
    v.Offset = util::ParseInt(FirstValue(q, "offset"), "offset", logger_);
    v.OrderBy = FirstValue(q, "order_by");

    auto [ctx, cancel] = core::Context::WithTimeout(r.ctx, activitymonitor::kStatsTimeout);
    auto page = activitymonitor::SelectStats(ctx, *env_, v);
    // Called before the result is looked at, so that the error return and the normal one both
    // leave with the timeout released.
    cancel();
    if (!page) {
        requestHub(r)->CaptureException(page.error());
        return Refuse(500, page.error());
    }
    return {json::value_from(*page), 200, std::nullopt};
}

// Checks run from the body to the value, and the monitor is called only once all have passed. It
// gets the request's context as it is, with no extra timeout.
HandlerResult ActivityRoutes::updateSenderObjectLimit(ResponseWriter&, Request& r) const {
    auto body = changeBody<v1::SOLimit>(r);
    if (!body) return Refuse(400, body.error());
    // An absent limit is an error of its own and differs from 0, which is passed on.
    if (!body->Limit) return Refuse(400, activitymonitor::ErrEmptyLimit);
    // -1 is the one negative value let through: -1, 0 and 5 pass, -2 is refused.
    if (*body->Limit < 0 && *body->Limit != -1)
        return Refuse(400, Error::New(fmt::format("limit must be a positive integer, got - {}", *body->Limit)));
    auto st = api_->UpdateLimit(r.ctx, r.URLParam("sender_object_type"), r.URLParam("id"), *body);
    if (!st) {
        // These two errors stem from the type or id in the path, so the caller gets a 400; any
        // other failure is a 500.
        if (core::Is(st.error(), activitymonitor::ErrUnknownSenderObjectType) ||
            core::Is(st.error(), activitymonitor::ErrSenderObjectDoesNotExist))
            return Refuse(400, st.error());
        return Refuse(500, core::Wrap(st.error(), "failed to update limit"));
    }
    return ok();
}

HandlerResult ActivityRoutes::whitelistSenderObjectAPI(ResponseWriter&, Request& r) const {
    auto body = changeBody<v1::SOWhitelisted>(r);
    if (!body) return Refuse(400, body.error());
    // The field is optional so that a missing one can be told from false, which is a valid request
    // to remove the entry.
    if (!body->Whitelisted) return Refuse(400, Error::New("empty whitelisted field for sender object"));
    // The switch becomes an operation name: true gives "create", false gives "delete". Type and id
    // come from the path, the name from the body.
    auto st = api_->WhitelistOperation(r.ctx, *body->Whitelisted ? "create" : "delete", r.URLParam("id"),
                                       r.URLParam("sender_object_type"), body->Name);
    if (!st) {
        // Wrapped once, so the captured report and the response carry the same error.
        Error err = core::Wrap(st.error(), "failed to update whitelisted");
        requestHub(r)->CaptureException(err);
        return Refuse(500, err);
    }
    return ok();
}

// ServerLimits takes no context and its result is converted directly, so there is no error branch
// here.
HandlerResult ActivityRoutes::getActivityMonitoDefaultServerSettings(ResponseWriter&, Request&) const {
    return {json::value_from(activitymonitor::ServerLimits(*env_)), 200, std::nullopt};
}

HandlerResult ActivityRoutes::updateActivityMonitoDefaultServerSettings(ResponseWriter&, Request& r) const {
    auto body = changeBody<v1::LimitsDefault>(r);
    if (!body) return Refuse(400, body.error());
    const auto& l = *body;
    // Stricter than the limit of a single object: -1 is refused here as well, while 0 passes. One
    // negative number rejects the whole record, and nothing is stored. LimitMode is not checked
    // here.
    if (l.Account < 0 || l.Domain < 0 || l.SenderEmail < 0 || l.Script < 0)
        return Refuse(400, Error::New("limit must be a positive integer, got - " + goSyntax(l)));
    auto [ctx, cancel] = core::Context::WithTimeout(r.ctx, kServerLimitsTimeout);
    auto st = activitymonitor::UpdateServerLimits(ctx, *env_, l);
    cancel();
    if (!st) {
        requestHub(r)->CaptureException(st.error());
        return Refuse(500, st.error());
    }
    // Answers with the record taken from the request, not with one read back after the update.
    return {json::value_from(l), 200, std::nullopt};
}

}  // namespace vq::apiserver
