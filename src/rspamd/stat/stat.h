// rspamd's message counters as the suite's plugin reports them: the outgoing totals and the
// incoming counts per account and domain. Plain values; the JSON readers are pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/result.h"

namespace vq::rspamd::stat {

// "no_action" and "reject" of the outgoing counters.
struct RspamdOutgoingStatResp {
    int64_t NoAction = 0;
    int64_t Reject = 0;
    bool Empty() const { return NoAction == 0 && Reject == 0; }
};

struct RspamdIncomingStatRespDomain {
    std::string Domain;    // "domain"
    int64_t Reject = 0;    // "reject"
    int64_t NoAction = 0;  // "no_action"
};

struct RspamdIncomingStatRespItem {
    std::string Account;                               // "account"
    std::vector<RspamdIncomingStatRespDomain> Domains;  // "domains"
};

// Readers in the service's JSON rules (exact name, else any case; unknown members ignored;
// a wrong type fails).
core::Status ReadValue(const boost::json::value& v, std::string_view field, RspamdOutgoingStatResp& out);
core::Status ReadValue(const boost::json::value& v, std::string_view field, RspamdIncomingStatRespDomain& out);
core::Status ReadValue(const boost::json::value& v, std::string_view field, RspamdIncomingStatRespItem& out);

}  // namespace vq::rspamd::stat
