// The small fixed routes of the service itself: the health answer, the product version, the
// host's user list and the optional profiling routes. Built once, then only read: the handlers
// run on many request threads at once.
#pragma once

#include <functional>
#include <memory>

#include <boost/json/value.hpp>

#include "apiserver/chain.h"
#include "apiserver/http.h"
#include "apiserver/route_table.h"
#include "apiserver/router.h"
#include "apiserver/steps.h"
#include "helpers/fs.h"
#include "users/unixusers.h"

namespace vq::apiserver {

class SystemRoutes {
public:
    // productVersion gives the product record of the version route ("version", "components");
    // the route answers an empty object when it is empty. userFiles are the host files of the
    // user list.
    SystemRoutes(std::function<boost::json::value()> productVersion, users::UserFiles userFiles,
                 std::shared_ptr<helpers::FileOps> fs);

    // The routes point at this object, which must outlive the router.
    void Register(RouteTable& routes, const Steps& steps) const;

    HandlerResult getVelskMailVersion(ResponseWriter& w, Request& r) const;
    HandlerResult getUnixUsers(ResponseWriter& w, Request& r) const;

private:
    std::function<boost::json::value()> productVersion_;
    users::UserFiles userFiles_;
    std::shared_ptr<helpers::FileOps> fs_;
};

// The health answer, {"Status": "ok"}, for anyone, without touching storage.
HandlerResult healthHandler(ResponseWriter& w, Request& r);

// Adds the profiling routes at the root; they read what the process offers of itself through fs.
void setupHttpPprofEndpoints(Router& r, std::shared_ptr<helpers::FileOps> fs);

}  // namespace vq::apiserver
