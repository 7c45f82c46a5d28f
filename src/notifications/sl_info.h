// One sender-limit notice and the document that carries a batch of them to the notifier
// socket. Plain values and pure functions: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/am/constants/constants.h"

namespace vq::notifications {

struct SLInfo {
    models::am::constants::SoType Cause = models::am::constants::SoTypeUndefined;  // not written
    std::string Account;
    std::string Domain;
    std::string Sender;  // sender address or script name
    int64_t Limit = 0;
    std::string key;  // de-duplication key, set by buildKey

    // The key under which repeats of the same object within one interval collapse.
    std::string buildKey() const;
};

// The compact JSON document of one delivery: {"message_type":"VELimit","params":{"subject":..,
// "limits":[{"account","domain","sender","limit"},...]}}.
std::string payloadForScript(const std::string& subject, const std::vector<SLInfo>& limits);
// Only the "limits" array of that document, for log fields.
std::string limitsJSON(const std::vector<SLInfo>& limits);

}  // namespace vq::notifications
