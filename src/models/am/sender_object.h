// Sender objects of the activity monitor (account, domain, sender e-mail, script) with their
// parent chains, as their users reach them: every kind, the objects of a verdict request, the
// object of a type word and id for a limit update, and the environment with its parts. Each
// kind has its own header; an object is used by one thread, Env's parts from any.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "activitymonitor/generated/api/v1/types.h"
#include "models/am/account.h"
#include "models/am/aggregator/aggregator.h"
#include "models/am/base.h"
#include "models/am/counting_writer.h"
#include "models/am/domain.h"
#include "models/am/env.h"
#include "models/am/mta_id.h"
#include "models/am/recent_counts.h"
#include "models/am/script.h"
#include "models/am/sender_email.h"
#include "models/am/serverlimits/serverlimits.h"
#include "models/am/socache.h"
#include "models/am/wbl.h"

namespace vq::models::am {

// The object of a type word and id, for a limit update; its name is read from its table. When
// that read fails the object is still returned, and its UpdateLimit gives the read's error and
// changes nothing.
core::Result<std::unique_ptr<LimitUpdater>> NewTypedSenderObject(std::shared_ptr<const Env> env,
                                                                 const std::string& soType, const std::string& id);

// The edge objects of a verdict request; none for no request.
core::Result<std::vector<std::unique_ptr<EdgeSenderObjectAPI>>> TransformRateSoReq(
    std::shared_ptr<const Env> env, const activitymonitor::generated::api::v1::TessarinReq* req);

}  // namespace vq::models::am
