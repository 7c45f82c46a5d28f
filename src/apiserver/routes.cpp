// The route table: every route of the API with its steps and handler. Handlers that belong to
// parts of the service not built yet answer 501.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "apiserver/middleware.h"
#include "apiserver/server.h"

namespace vq::apiserver {

namespace log = instr::log;
namespace json = boost::json;

std::string BasePath(const std::string& apiVersion) { return JoinPath("/quarantine/api/", apiVersion); }

HandlerResult healthHandler(ResponseWriter&, Request&) { return {json::value{{"Status", "ok"}}, 200, std::nullopt}; }

HandlerResult APIHTTPServer::getVelskMailVersion(ResponseWriter&, Request&) {
    json::value v = deps_.productVersion ? deps_.productVersion() : json::value(json::object{});
    return {std::move(v), 200, std::nullopt};
}

HandlerResult APIHTTPServer::getUnixUsers(ResponseWriter&, Request&) {
    json::array items;
    for (auto& name : users::NewUnixUsersList(deps_.userFiles).GetUsersList()) items.emplace_back(name);
    return {json::value{{"items", std::move(items)}}, 200, std::nullopt};
}

core::Result<Router> SetupRouter(APIHTTPServer& s) {
    const std::string base = BasePath(s.apiVersion_);
    Router r;
    r.Use(recoverMiddleware(s.logger_, s.deps_.callSamples));
    r.Use(sentryMiddleware());
    if (!(s.settings_.useRouterCache && !s.settings_.useHttpPprof)) r.Use(noCacheMiddleware());
    if (s.settings_.useHttpPprof) setupHttpPprofEndpoints(r);

    APIHTTPServer* self = &s;
    auto step = [self](HandlerResult (APIHTTPServer::*m)(ResponseWriter&, Request&)) -> Middlewares {
        return [self, m](ResponseWriter& w, Request& req) { return (self->*m)(w, req); };
    };
    auto notImplemented = [](std::string name) -> Middlewares {
        return [name = std::move(name)](ResponseWriter&, Request&) {
            return Refuse(501, core::Error::New(name + " is not implemented in this build"));
        };
    };
    auto add = [&](const char* method, std::string path, std::vector<Middlewares> steps) {
        r.Handle(method, path, chain(std::move(steps), s.logger_, s.deps_.callSamples));
    };
    auto at = [&](const char* p) { return JoinPath(base, p); };
    const auto rspamd = step(&APIHTTPServer::isRspamd);
    const auto contentType = step(&APIHTTPServer::isValidContentType);
    const auto identify = step(&APIHTTPServer::propagateAccountName);
    const auto root = step(&APIHTTPServer::isRoot);
    const auto permit = step(&APIHTTPServer::isPermit);

    add("POST", at("/emails"), {rspamd, contentType, step(&APIHTTPServer::saveEmail)});
    add("POST", at("/tessarin"), {rspamd, notImplemented("tessarin")});
    add("GET", at("settings"), {identify, root, notImplemented("getRspamdFilterSettings")});
    add("PUT", at("settings"), {identify, root, notImplemented("updateRspamdFilterSettings")});
    add("GET", at("/accounts/settings/default"), {identify, root, notImplemented("getDefaultSettings")});
    add("POST", at("/accounts/settings/default"), {identify, root, notImplemented("updateDefaultSettings")});
    add("GET", at("/whitelist/{who}"), {identify, root, notImplemented("getWhitelistedObjects")});
    add("POST", at("/whitelist/{who}/{operation}"), {identify, root, notImplemented("updateWhitelistedObjects")});
    add("GET", at("/accounts"), {identify, root, notImplemented("searchAccounts")});
    add("GET", at("/accounts/{accountName}/settings"), {identify, root, notImplemented("getAccountSettings")});
    add("PUT", at("/accounts/{accountName}/settings"), {identify, root, notImplemented("createAccountSettings")});
    add("DELETE", at("/accounts/{accountName}/settings"), {identify, root, notImplemented("removeAccountSettings")});
    add("PATCH", at("/accounts/{accountName}/settings/reset"), {identify, root, notImplemented("resetAccountSettings")});
    add("GET", at("/unix-users"), {identify, root, step(&APIHTTPServer::getUnixUsers)});
    add("GET", at("/server/incoming/stat"), {identify, root, notImplemented("getServerRspamdIncomingStats")});
    add("GET", at("/server/incoming/is-enabled"), {identify, root, notImplemented("isIncomingEnabled")});
    add("GET", at("/accounts/{accountName}/emails"), {identify, permit, step(&APIHTTPServer::searchAccountEmails)});
    add("GET", at("/accounts/{accountName}/emails/{emailID}"), {identify, permit, step(&APIHTTPServer::getEmail)});
    add("PUT", at("/accounts/{accountName}/emails"), {identify, permit, step(&APIHTTPServer::operationWithEmail)});
    add("GET", at("/version"), {step(&APIHTTPServer::getVelskMailVersion)});
    add("GET", at("/accounts/{accountName}/incoming-stat"), {identify, permit, notImplemented("getRspamdIncomingStats")});
    add("GET", at("/so/stats"), {identify, root, notImplemented("activityMonitorStats")});
    add("PUT", at("/so/{id}/{sender_object_type}/limit"), {identify, root, notImplemented("updateSenderObjectLimit")});
    add("PUT", at("/so/{id}/{sender_object_type}/whitelist"), {identify, root, notImplemented("whitelistSenderObjectAPI")});
    add("GET", at("/so/limits/defaults"), {identify, root, notImplemented("getActivityMonitoDefaultServerSettings")});
    add("POST", at("/so/limits/defaults"), {identify, root, notImplemented("updateActivityMonitoDefaultServerSettings")});
    add("GET", "/health", {healthHandler});

    if (s.logger_.Enabled(log::Level::Debug)) {
        auto walked = r.Walk([&](const std::string& method, const std::string& route) {
            s.logger_.Debug("registered", {log::String("method", method), log::String("route", route)});
            return core::Ok();
        });
        if (!walked) s.logger_.Debug("logging error", {log::Err(walked.error())});
    }
    return r;
}

}  // namespace vq::apiserver
