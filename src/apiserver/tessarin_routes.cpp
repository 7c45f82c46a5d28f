// Body, count and analysis failures of a verdict go to the request's crash-report hub unless
// the filter went away; the white-list routes report nothing, their caller sees the status.
#include "apiserver/tessarin_routes.h"

#include <fmt/format.h>

#include "activitymonitor/api_json.h"
#include "apiserver/body.h"
#include "apiserver/middleware.h"
#include "apiserver/not_implemented_routes.h"
#include "helpers/errors.h"
#include "helpers/json.h"

namespace vq::apiserver {

namespace log = instr::log;
namespace v1 = activitymonitor::generated::api::v1;
using core::Error;

core::Result<std::string> getWhoFromReq(const Request& r) {
    std::string who = r.URLParam("who");
    if (who == "sender" || who == "recipient") return who;
    return core::Fail(fmt::format("wrong path, unknown parameter {} in the path", who));
}

TessarinRoutes::TessarinRoutes(std::shared_ptr<activitymonitor::API> api, log::Logger logger)
    : api_(std::move(api)), logger_(std::move(logger)) {}

// Without the facade (a process that serves no verdicts) each route keeps its steps and answers 501.
Middlewares TessarinRoutes::handler(Method h, const char* name) const {
    return api_ ? Bind(this, h) : NotImplemented(name);
}

void TessarinRoutes::RegisterFilterRoutes(RouteTable& routes, const Steps& steps) const {
    routes.Add("POST", "/tessarin", {steps.Rspamd(), handler(&TessarinRoutes::tessarin, "tessarin")});
}

void TessarinRoutes::Register(RouteTable& routes, const Steps& steps) const {
    routes.Add("GET", "/whitelist/{who}",
               {steps.Identify(), steps.Root(), handler(&TessarinRoutes::getWhitelistedObjects, "getWhitelistedObjects")});
    routes.Add("POST", "/whitelist/{who}/{operation}",
               {steps.Identify(), steps.Root(),
                handler(&TessarinRoutes::updateWhitelistedObjects, "updateWhitelistedObjects")});
}

HandlerResult TessarinRoutes::tessarin(ResponseWriter&, Request& r) const {
    std::string mtaID = r.header.Get("MTA-ID");
    if (mtaID.empty()) requestHub(r)->CaptureException(ErrMTAIDHeaderIsEmpty);

    v1::TessarinReq req;
    if (auto st = DecodeBody(r, req); !st) {
        Error err = core::Wrap(st.error(), "failed to parse body");
        if (helpers::IsErrorCausedByCtxError(r.ctx, err, {core::ErrUnexpectedEOF})) return Refuse(499, err);
        requestHub(r)->CaptureException(err);
        return Refuse(400, err);
    }
    // A count past the bound is no message's either, and its sums would leave the range of the
    // counters.
    if (req.RcptCount <= 0 || req.RcptCount > activitymonitor::kMaxRecipientCount) {
        Error err = Error::New(fmt::format("wrong count '{}' in tessarin request", req.RcptCount));
        requestHub(r)->CaptureException(err);
        return Refuse(400, err);
    }

    auto ctx = activitymonitor::WithMTAID(r.ctx, std::move(mtaID));
    if (logger_.Enabled(log::Level::Debug))
        if (auto payload = helpers::Encode(v1::ToJson(req), 0, helpers::KeyOrder::AsStored))
            logger_.Debug("tessarin", {log::Json("payload", std::move(*payload))});

    auto resp = api_->Analyze(ctx, req);
    if (resp) return {v1::ToJson(*resp), 200, std::nullopt};
    if (helpers::IsErrorCausedByCtxError(r.ctx, resp.error(), {activitymonitor::ErrVerdictTxEnded}))
        return Refuse(499, core::Wrap(resp.error(), "tessarin failed"));
    // The request's own fault, as a zero count is: nothing of the service's to report.
    if (activitymonitor::IsVerdictRequestError(resp.error())) return Refuse(400, resp.error());
    requestHub(r)->CaptureException(resp.error());
    return Refuse(500, resp.error());
}

HandlerResult TessarinRoutes::getWhitelistedObjects(ResponseWriter&, Request& r) const {
    auto who = getWhoFromReq(r);
    if (!who) return Refuse(400, who.error());
    auto listed = api_->GetWhitelisted(r.ctx, *who);
    if (!listed) return Refuse(500, core::Wrapf(listed.error(), "whitelist request failed for {}", *who));
    return {v1::ToJson(*listed), 200, std::nullopt};
}

HandlerResult TessarinRoutes::updateWhitelistedObjects(ResponseWriter&, Request& r) const {
    auto who = getWhoFromReq(r);
    if (!who) return Refuse(400, who.error());
    std::string operation = r.URLParam("operation");
    if (operation != "add" && operation != "remove")
        return Refuse(400, Error::New(fmt::format("unknonwn whitelist operation {}", operation)));
    if (!r.HasBody()) return Refuse(400, Error::New("missing body"));

    std::vector<v1::WhitelistPostReq> items;
    if (auto st = DecodeBody(r, items); !st) return Refuse(400, core::Wrap(st.error(), "failed to decode body"));
    // Every item is checked before the first change, so a bad item changes nothing.
    for (const auto& item : items)
        if (item.Type != "email" && item.Type != "domain")
            return Refuse(400, Error::New(fmt::format("invalid type {} for {}", item.Type, item.Value)));

    if (auto st = api_->PostWhitelist(r.ctx, *who, operation, items); !st)
        return Refuse(500, core::Wrap(st.error(), "whitelist operation failed"));
    return {std::nullopt, 200, std::nullopt};
}

}  // namespace vq::apiserver
