// The spam count that follows a stored message: the counter that counts it as spam for the
// sender objects the filter named in the stream's `u` container, and the group of detached
// counting tasks that the service waits for before it closes the databases. SpamCounter
// implementations must be safe from any thread.
#pragma once

#include <functional>
#include <memory>

#include "activitymonitor/api_json.h"
#include "activitymonitor/http_api.h"
#include "core/context.h"
#include "core/result.h"
#include "core/waitgroup.h"
#include "models/am/env.h"
#include "models/am/mta_id.h"

namespace vq::controllers {

// The filter's sender-object request of a stored message; the activity monitor owns its meaning.
using activitymonitor::generated::api::v1::TessarinReq;
using activitymonitor::ParseTessarinReq;

// Counts one quarantined message as spam for the request's sender objects. The context
// carries the request's values (the MTA message id under "mta-id") and a deadline.
class SpamCounter {
public:
    virtual ~SpamCounter() = default;
    virtual core::Status IncrSpam(const core::Context& ctx, const TessarinReq& req) = 0;
};

// The activity monitor's count (activitymonitor::IncrSpam) over the activity state that `env`
// gives at each count (required; a store that never counts never asks, so the process's state
// can be built at the first count): the newest ham row of each edge sender object and of its
// parents becomes spam.
std::shared_ptr<SpamCounter> NewActivitySpamCounter(std::function<std::shared_ptr<const models::am::Env>()> env);

// The context key of the MTA's message id, set by the save route: the activity monitor's.
inline constexpr const char* kMtaIDContextKey = models::am::mtaIDContextKey;

// Every spam-count task still running, process-wide. Each task has its own 10 s limit, so a
// wait for the group ends soon after the last save; the database closer must wait for it
// before it closes the handles those tasks write through.
core::WaitGroup& DetachedTasks();

}  // namespace vq::controllers
