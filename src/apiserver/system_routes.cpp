/*
 * Answers the health check, the product version and the host's user list as JSON. Register puts
 * the user list behind Identify and then Root, in that order because Root reads what Identify
 * stores; version and health have no caller check. The version comes from a function supplied at
 * construction, and the user list from a reader built anew for each request, so this class keeps
 * no result between requests.
 */
#include "apiserver/system_routes.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace vq::apiserver {

namespace json = boost::json;

SystemRoutes::SystemRoutes(std::function<json::value()> productVersion, users::UserFiles userFiles,
                           std::shared_ptr<helpers::FileOps> fs)
    : productVersion_(std::move(productVersion)), userFiles_(std::move(userFiles)), fs_(std::move(fs)) {}

void SystemRoutes::Register(RouteTable& routes, const Steps& steps) const {
    routes.Add("GET", "/unix-users", {steps.Identify(), steps.Root(), Bind(this, &SystemRoutes::getUnixUsers)});
    routes.Add("GET", "/version", {Bind(this, &SystemRoutes::getVelskMailVersion)});
    routes.AddAtRoot("GET", "/health", {healthHandler});
}

HandlerResult healthHandler(ResponseWriter&, Request&) { return {json::value{{"Status", "ok"}}, 200, std::nullopt}; }

HandlerResult SystemRoutes::getVelskMailVersion(ResponseWriter&, Request&) const {
    // Calling an empty std::function throws, so it is tested first and {} is answered instead.
    json::value v = productVersion_ ? productVersion_() : json::value(json::object{});
    return {std::move(v), 200, std::nullopt};
}

HandlerResult SystemRoutes::getUnixUsers(ResponseWriter&, Request&) const {
    json::array items;
    for (auto& name : users::NewUnixUsersList(*fs_, userFiles_).GetUsersList()) items.emplace_back(name);
    return {json::value{{"items", std::move(items)}}, 200, std::nullopt};
}

}  // namespace vq::apiserver
