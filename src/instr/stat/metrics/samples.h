// The sample records of the statistics messages and their JSON objects, whose members stand
// in the records' field order. Plain values; copies may be used from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vq::instr::stat::metrics {

// One API call, sender-limit notice or heartbeat.
struct APICallSample {
    std::string VEVer;       // "ve_ver"
    std::string TQVer;       // "tq_ver"
    int64_t CTimestamp = 0;  // "ctimestamp", unix seconds
    std::string ServerID;    // "server_id"
    std::string VRID;        // "vrid"
    std::string Endpoint;    // "endpoint"
    std::string UserName;    // "user_name"
    std::string Method;      // "http_method"
    int64_t StatusCode = 0;  // "status_code"
    // "params": null when absent; the keys are written sorted.
    std::optional<std::map<std::string, boost::json::value>> Params;
    int64_t Duration = 0;  // "duration", milliseconds
};

// One finished cleaner cycle.
struct cleanerCycle {
    std::string TQVer;           // "tq_ver"
    std::string ServerID;        // "server_id"
    std::string VRID;            // "vrid"
    int32_t Deleted = 0;         // "deleted"
    int64_t StartTimestamp = 0;  // "start_timestamp"
    int64_t EndTimestamp = 0;    // "end_timestamp"
};

// rspamd's outgoing counters; the members without a source are always 0.
struct RspamdSample {
    std::string TQVer;           // "tq_ver"
    int64_t CTimestamp = 0;      // "ctimestamp"
    std::string ServerID;        // "server_id"
    std::string VRID;            // "vrid"
    int64_t NoAction = 0;        // "no_action"
    int64_t Reject = 0;          // "reject"
    int64_t AddHeader = 0;       // "add_header"
    int64_t Greylist = 0;        // "greylist"
    int64_t RewriteSubject = 0;  // "rewrite_subject"
    int64_t SoftReject = 0;      // "soft_reject"
    int64_t Uptime = 0;          // "uptime"
};

// One hourly count of one script.
struct ScriptTrackingSample {
    std::string VEVer;         // "ve_ver": the service's build version
    std::string ServerID;      // "server_id"
    std::string VRID;          // "vrid"
    std::string ScriptPath;    // "script_path"
    std::string AccountName;   // "account_name"
    int64_t SpamCount = 0;     // "spam_count"
    int64_t HamCount = 0;      // "ham_count"
    int64_t AggregatedDt = 0;  // "aggregated_dt", unix seconds of the hour
};

// Incoming counters of one domain of one account.
struct RspamdIncomingSample {
    std::string TQVer;       // "tq_ver"
    std::string ServerID;    // "server_id"
    std::string VRID;        // "vrid"
    std::string Account;     // "account_name"
    std::string DomainName;  // "domain_name"
    int64_t Reject = 0;      // "reject"
    int64_t NoAction = 0;    // "no_action"
};

boost::json::object ToJson(const APICallSample& s);
boost::json::object ToJson(const cleanerCycle& s);
boost::json::object ToJson(const RspamdSample& s);
boost::json::object ToJson(const ScriptTrackingSample& s);
boost::json::object ToJson(const RspamdIncomingSample& s);

}  // namespace vq::instr::stat::metrics
