// The routes of the parts of the service that this build does not have yet. Each answers 501
// behind the steps it keeps when its part arrives, so callers already meet the final guards.
// One class per coming route group, which replaces it. Stateless; safe from any thread.
#pragma once

#include <string>

#include "apiserver/chain.h"
#include "apiserver/route_table.h"
#include "apiserver/steps.h"

namespace vq::apiserver {

// A handler that refuses with 501 "<name> is not implemented in this build".
Middlewares NotImplemented(std::string name);

// The whitelists, until the activity monitor serves them.
class SettingsRoutesStub {
public:
    void Register(RouteTable& routes, const Steps& steps) const;
};

// The activity monitor's verdict route for the filter (tessarin).
class ActivityMonitorRoutesStub {
public:
    // The filter's routes lead the table, so they are registered apart from the others.
    void RegisterFilterRoutes(RouteTable& routes, const Steps& steps) const;
};

}  // namespace vq::apiserver
