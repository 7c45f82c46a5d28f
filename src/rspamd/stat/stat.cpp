/*
 * Fills the counter structs from parsed JSON, member by member and straight into the caller's
 * object, stopping at the first member that fails.
 */
#include "rspamd/stat/stat.h"

#include "helpers/json.h"

namespace vq::rspamd::stat {

using helpers::ReadMember;

// When "reject" fails, "no_action" has already been read into out, so out is meaningful only after
// an Ok status.
core::Status ReadValue(const boost::json::value& v, std::string_view, RspamdOutgoingStatResp& out) {
    const auto* obj = VQ_TRY(helpers::AsObject(v, "stat.RspamdOutgoingStatResp"));
    VQ_TRY(ReadMember(*obj, "no_action", out.NoAction));
    VQ_TRY(ReadMember(*obj, "reject", out.Reject));
    return core::Ok();
}

core::Status ReadValue(const boost::json::value& v, std::string_view, RspamdIncomingStatRespDomain& out) {
    const auto* obj = VQ_TRY(helpers::AsObject(v, "stat.RspamdIncomingStatRespDomain"));
    VQ_TRY(ReadMember(*obj, "domain", out.Domain));
    VQ_TRY(ReadMember(*obj, "reject", out.Reject));
    VQ_TRY(ReadMember(*obj, "no_action", out.NoAction));
    return core::Ok();
}

core::Status ReadValue(const boost::json::value& v, std::string_view, RspamdIncomingStatRespItem& out) {
    const auto* obj = VQ_TRY(helpers::AsObject(v, "stat.RspamdIncomingStatRespItem"));
    VQ_TRY(ReadMember(*obj, "account", out.Account));
    // Each entry of the array needs the domain reader above, found through its type's namespace.
    VQ_TRY(ReadMember(*obj, "domains", out.Domains));
    return core::Ok();
}

}  // namespace vq::rspamd::stat
