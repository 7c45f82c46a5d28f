#include "apiserver/not_implemented_routes.h"

namespace vq::apiserver {

Middlewares NotImplemented(std::string name) {
    return [name = std::move(name)](ResponseWriter&, Request&) {
        return Refuse(501, core::Error::New(name + " is not implemented in this build"));
    };
}

namespace {

// Adds the administrator's routes that this build does not have.
struct rootStubs {
    RouteTable& routes;
    const Steps& steps;
    void operator()(const char* method, const char* path, const char* name) const {
        routes.Add(method, path, {steps.Identify(), steps.Root(), NotImplemented(name)});
    }
};

}  // namespace

void ActivityMonitorRoutesStub::Register(RouteTable& routes, const Steps& steps) const {
    const rootStubs add{routes, steps};
    add("GET", "/so/stats", "activityMonitorStats");
    add("PUT", "/so/{id}/{sender_object_type}/limit", "updateSenderObjectLimit");
    add("PUT", "/so/{id}/{sender_object_type}/whitelist", "whitelistSenderObjectAPI");
    add("GET", "/so/limits/defaults", "getActivityMonitoDefaultServerSettings");
    add("POST", "/so/limits/defaults", "updateActivityMonitoDefaultServerSettings");
}

}  // namespace vq::apiserver
