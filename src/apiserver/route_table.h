// The route table while the route groups fill it: each route goes into the router as one chain
// of steps, under the API's base path unless it belongs at the root. Filled on the one thread
// that builds the router; what it adds is then only read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apiserver/chain.h"
#include "apiserver/router.h"
#include "instr/log/log.h"

namespace vq::apiserver {

// "/quarantine/api/" joined with the version, cleaned.
std::string BasePath(const std::string& apiVersion);

class RouteTable {
public:
    // The router must outlive the table; the clock times each request.
    RouteTable(Router& router, std::string basePath, instr::log::Logger logger, CallSampleSink sink,
               std::shared_ptr<core::Clock> clock);

    // The path is joined to the base path and cleaned: "settings" and "/settings" are one route.
    void Add(const char* method, std::string_view path, std::vector<Middlewares> steps);
    // The path as it stands, at the router's root.
    void AddAtRoot(const char* method, std::string path, std::vector<Middlewares> steps);

private:
    Router& router_;
    std::string base_;
    instr::log::Logger logger_;
    CallSampleSink sink_;
    std::shared_ptr<core::Clock> clock_;
};

// A route group's step or handler as a route step. It points at the group, which must outlive
// the router that holds it.
template <typename Group>
Middlewares Bind(const Group* group, HandlerResult (Group::*method)(ResponseWriter&, Request&) const) {
    return [group, method](ResponseWriter& w, Request& r) { return (group->*method)(w, r); };
}

}  // namespace vq::apiserver
