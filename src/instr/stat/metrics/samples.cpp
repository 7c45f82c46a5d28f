/*
 * Turns each sample type into a JSON object through its own ToJson overload. The keys are spelled
 * out here, so renaming a struct member leaves the message as it was. A Boost object keeps its
 * insertion order, so the order of assignments shows wherever the object is encoded as stored.
 */
#include "instr/stat/metrics/samples.h"

namespace vq::instr::stat::metrics {

boost::json::object ToJson(const APICallSample& s) {
    boost::json::object o;
    o["ve_ver"] = s.VEVer;
    o["tq_ver"] = s.TQVer;
    o["ctimestamp"] = s.CTimestamp;
    o["server_id"] = s.ServerID;
    o["vrid"] = s.VRID;
    o["endpoint"] = s.Endpoint;
    o["user_name"] = s.UserName;
    // Not always an HTTP verb: the heartbeat puts "HEARTBEAT" here.
    o["http_method"] = s.Method;
    o["status_code"] = s.StatusCode;
    // The key is written either way: unset parameters give null, a set but empty map gives {}.
    if (s.Params) {
        boost::json::object params;
        for (const auto& [k, v] : *s.Params) params[k] = v;
        o["params"] = std::move(params);
    } else {
        o["params"] = nullptr;
    }
    o["duration"] = s.Duration;
    return o;
}

// Both times are Unix seconds from CleanerStat's clock.
boost::json::object ToJson(const cleanerCycle& s) {
    boost::json::object o;
    o["tq_ver"] = s.TQVer;
    o["server_id"] = s.ServerID;
    o["vrid"] = s.VRID;
    o["deleted"] = s.Deleted;
    o["start_timestamp"] = s.StartTimestamp;
    o["end_timestamp"] = s.EndTimestamp;
    return o;
}

boost::json::object ToJson(const RspamdSample& s) {
    boost::json::object o;
    o["tq_ver"] = s.TQVer;
    o["ctimestamp"] = s.CTimestamp;
    o["server_id"] = s.ServerID;
    o["vrid"] = s.VRID;
    o["no_action"] = s.NoAction;
    o["reject"] = s.Reject;
    o["add_header"] = s.AddHeader;
    o["greylist"] = s.Greylist;
    o["rewrite_subject"] = s.RewriteSubject;
    o["soft_reject"] = s.SoftReject;
    o["uptime"] = s.Uptime;
    return o;
}

boost::json::object ToJson(const ScriptTrackingSample& s) {
    boost::json::object o;
    o["ve_ver"] = s.VEVer;
    o["server_id"] = s.ServerID;
    o["vrid"] = s.VRID;
    o["script_path"] = s.ScriptPath;
    o["account_name"] = s.AccountName;
    o["spam_count"] = s.SpamCount;
    o["ham_count"] = s.HamCount;
    o["aggregated_dt"] = s.AggregatedDt;
    return o;
}

// Each row repeats version and identity, so it can be read without its neighbours.
boost::json::object ToJson(const RspamdIncomingSample& s) {
    boost::json::object o;
    o["tq_ver"] = s.TQVer;
    o["server_id"] = s.ServerID;
    o["vrid"] = s.VRID;
    o["account_name"] = s.Account;
    o["domain_name"] = s.DomainName;
    o["reject"] = s.Reject;
    o["no_action"] = s.NoAction;
    return o;
}

}  // namespace vq::instr::stat::metrics
