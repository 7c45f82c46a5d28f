// The verdict route of the mail filter and the administrator's white-list routes, over the
// activity monitor's facade. Built once, then only read: the handlers run on many request
// threads at once, and the facade is safe for that.
#pragma once

#include <memory>
#include <string>

#include "activitymonitor/http_api.h"
#include "apiserver/chain.h"
#include "apiserver/http.h"
#include "apiserver/route_table.h"
#include "apiserver/steps.h"
#include "core/error.h"
#include "instr/log/log.h"

namespace vq::apiserver {

// Sent to the request's crash-report hub only; the verdict is answered all the same.
inline const core::Error ErrMTAIDHeaderIsEmpty = core::Error::Fixed("MTA-ID header is empty");

// The white-list side named by the {who} path parameter: "sender" or "recipient" exactly, else
// "wrong path, unknown parameter %s in the path".
core::Result<std::string> getWhoFromReq(const Request& r);

class TessarinRoutes {
public:
    // Without a facade every route of the group answers 501.
    TessarinRoutes(std::shared_ptr<activitymonitor::API> api, instr::log::Logger logger);

    // The verdict route, behind the filter's token. The filter's routes lead the table, so it is
    // registered apart from the others.
    void RegisterFilterRoutes(RouteTable& routes, const Steps& steps) const;
    // The white-list routes, for root only. The routes point at this object, which must outlive
    // the router.
    void Register(RouteTable& routes, const Steps& steps) const;

    HandlerResult tessarin(ResponseWriter& w, Request& r) const;
    HandlerResult getWhitelistedObjects(ResponseWriter& w, Request& r) const;
    HandlerResult updateWhitelistedObjects(ResponseWriter& w, Request& r) const;

private:
    using Method = HandlerResult (TessarinRoutes::*)(ResponseWriter&, Request&) const;
    Middlewares handler(Method h, const char* name) const;

    std::shared_ptr<activitymonitor::API> api_;
    instr::log::Logger logger_;
};

}  // namespace vq::apiserver
