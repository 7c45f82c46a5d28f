// The administrator's routes into the activity monitor: the statistics tree, one sender
// object's own limit and white-list switch, and the server-wide default limits with the limit
// mode. Built once, then only read: the handlers run on many request threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "activitymonitor/http_api.h"
#include "apiserver/chain.h"
#include "apiserver/http.h"
#include "apiserver/route_table.h"
#include "apiserver/steps.h"
#include "instr/log/log.h"

namespace vq::apiserver {

// The largest body of a limit, white-list or defaults change; each carries a few members.
inline constexpr size_t kMaxActivityBody = 64 * 1024;
// The deadline of a server-defaults change.
inline constexpr std::chrono::seconds kServerLimitsTimeout{20};

class ActivityRoutes {
public:
    // env is the activity monitor's state behind the statistics and the server defaults and
    // must not be empty. Without the facade api the limit and white-list routes answer 501.
    ActivityRoutes(std::shared_ptr<const models::am::Env> env, std::shared_ptr<activitymonitor::API> api,
                   instr::log::Logger logger);

    // The routes point at this object, which must outlive the router.
    void Register(RouteTable& routes, const Steps& steps) const;

    HandlerResult activityMonitorStats(ResponseWriter& w, Request& r) const;
    HandlerResult updateSenderObjectLimit(ResponseWriter& w, Request& r) const;
    HandlerResult whitelistSenderObjectAPI(ResponseWriter& w, Request& r) const;
    HandlerResult getActivityMonitoDefaultServerSettings(ResponseWriter& w, Request& r) const;
    HandlerResult updateActivityMonitoDefaultServerSettings(ResponseWriter& w, Request& r) const;

private:
    std::shared_ptr<const models::am::Env> env_;
    std::shared_ptr<activitymonitor::API> api_;
    instr::log::Logger logger_;
};

}  // namespace vq::apiserver
