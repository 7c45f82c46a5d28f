#include "activitymonitor/api_json.h"

#include "helpers/json.h"

namespace vq::activitymonitor::generated::api::v1 {

core::Status ReadValue(const boost::json::value& v, std::string_view field, SenderInfo& out) {
    const auto* obj = VQ_TRY(helpers::AsObject(v, "SenderInfo"));
    VQ_TRY(helpers::ReadMember(*obj, "domain_name", out.DomainName));
    VQ_TRY(helpers::ReadMember(*obj, "mail_from", out.MailFrom));
    return core::Ok();
}

core::Status ReadValue(const boost::json::value& v, std::string_view field, AccountInfo& out) {
    const auto* obj = VQ_TRY(helpers::AsObject(v, "AccountInfo"));
    VQ_TRY(helpers::ReadMember(*obj, "name", out.Name));
    VQ_TRY(helpers::ReadMember(*obj, "sender_info", out.SenderInfo));
    return core::Ok();
}

core::Status ReadValue(const boost::json::value& v, std::string_view field, TessarinReq& out) {
    const auto* obj = VQ_TRY(helpers::AsObject(v, "TessarinReq"));
    VQ_TRY(helpers::ReadMember(*obj, "accounts", out.Accounts));
    VQ_TRY(helpers::ReadMember(*obj, "auth_name", out.AuthName));
    VQ_TRY(helpers::ReadMember(*obj, "direction", out.Direction));
    VQ_TRY(helpers::ReadMember(*obj, "forwarded", out.Forwarded));
    VQ_TRY(helpers::ReadMember(*obj, "rcpt_emails", out.RcptEmails));
    VQ_TRY(helpers::ReadMember(*obj, "rcpt_count", out.RcptCount));
    VQ_TRY(helpers::ReadMember(*obj, "script_name", out.ScriptName));
    return core::Ok();
}

}  // namespace vq::activitymonitor::generated::api::v1

namespace vq::activitymonitor {

core::Result<std::optional<generated::api::v1::TessarinReq>> ParseTessarinReq(std::string_view json) {
    using generated::api::v1::TessarinReq;
    auto v = VQ_TRY(helpers::ParseJson(json));
    if (v.is_null()) return std::optional<TessarinReq>();
    TessarinReq req;
    VQ_TRY(ReadValue(v, "", req));
    return std::optional<TessarinReq>(std::move(req));
}

}  // namespace vq::activitymonitor
