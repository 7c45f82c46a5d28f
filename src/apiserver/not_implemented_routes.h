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

// The activity monitor's sender objects, their limits and the default server settings.
class ActivityMonitorRoutesStub {
public:
    void Register(RouteTable& routes, const Steps& steps) const;
};

}  // namespace vq::apiserver
