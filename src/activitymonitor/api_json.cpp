/*
 * Turns boost JSON values into request records and records back into JSON values. Writers build an
 * object member by member, calling the overload for each nested record, and boost's object keeps
 * insertion order, so the order of assignments is the order of keys on the wire. Readers first
 * require an object, then fill the caller's record key by key and stop at the first error, which
 * can leave the record partly filled. ParseTessarinReq joins text parsing to the request reader
 * and returns no half-read record.
 */
#include "activitymonitor/api_json.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "helpers/json.h"

namespace vq::activitymonitor::generated::api::v1 {

namespace json = boost::json;

namespace {

// Gives [] for an empty list; the callers test for that first and leave the key out.
json::value strings(const std::vector<std::string>& list) {
    json::array a;
    a.reserve(list.size());
    for (const auto& s : list) a.emplace_back(s);
    return a;
}

// Declared before listOrNull because argument-dependent lookup does not search an unnamed
// namespace, so the template finds only the overloads already visible where it is defined.
json::value ToJson(const SenderInfo& s);
json::value ToJson(const AccountInfo& a);

// A list that is always written: as null when it holds nothing, the form of a list that was
// never filled.
template <typename T>
json::value listOrNull(const std::vector<T>& list) {
    if (list.empty()) return nullptr;
    json::array a;
    a.reserve(list.size());
    for (const auto& item : list) a.push_back(ToJson(item));
    return a;
}

// Presence decides, not content: an optional holding "" is still written as "", which keeps it
// distinct from an absent one when read back.
void putOptional(json::object& o, std::string_view key, const std::optional<std::string>& v) {
    if (v) o[key] = *v;
}

json::value ToJson(const SenderInfo& s) {
    json::object o;
    putOptional(o, "domain_name", s.DomainName);
    putOptional(o, "mail_from", s.MailFrom);
    return o;
}

json::value ToJson(const AccountInfo& a) {
    json::object o;
    o["name"] = a.Name;
    o["sender_info"] = listOrNull(a.SenderInfo);
    return o;
}

json::value ToJson(const VPluginResultItem& item) {
    json::object o;
    o["name"] = item.Name;
    o["result"] = item.Result;
    return o;
}

json::value ToJson(const VObjectResult& r) {
    json::object o;
    // The chain opens every object with an empty hit list before it adds the first hit.
    json::array hits;
    hits.reserve(r.Hits.size());
    for (const auto& h : r.Hits) hits.push_back(ToJson(h));
    o["hits"] = std::move(hits);
    o["name"] = r.Name;
    o["type"] = r.Type;
    return o;
}

}  // namespace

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
    // No range is applied here: a count of 0 reads successfully and is left for the caller to
    // judge.
    VQ_TRY(helpers::ReadMember(*obj, "rcpt_count", out.RcptCount));
    VQ_TRY(helpers::ReadMember(*obj, "script_name", out.ScriptName));
    return core::Ok();
}

core::Status ReadValue(const boost::json::value& v, std::string_view field, WhitelistPostReq& out) {
    const auto* obj = VQ_TRY(helpers::AsObject(v, "WhitelistPostReq"));
    VQ_TRY(helpers::ReadMember(*obj, "type", out.Type));
    VQ_TRY(helpers::ReadMember(*obj, "value", out.Value));
    return core::Ok();
}

// A default request gives {"accounts":null,"forwarded":false,"rcpt_count":0}: an empty account
// list stays as null, while an empty "rcpt_emails" drops its key.
json::value ToJson(const TessarinReq& req) {
    json::object o;
    o["accounts"] = listOrNull(req.Accounts);
    putOptional(o, "auth_name", req.AuthName);
    putOptional(o, "direction", req.Direction);
    o["forwarded"] = req.Forwarded;
    if (!req.RcptEmails.empty()) o["rcpt_emails"] = strings(req.RcptEmails);
    o["rcpt_count"] = req.RcptCount;
    putOptional(o, "script_name", req.ScriptName);
    return o;
}

json::value ToJson(const TessarinResponse& resp) {
    // Built directly, since listOrNull would turn an empty result into null.
    json::array list;
    list.reserve(resp.Tessarin.size());
    for (const auto& r : resp.Tessarin) list.push_back(ToJson(r));
    json::object o;
    o["tessarin"] = std::move(list);
    return o;
}

// Each list is dropped on its own, so with domains alone the object holds just "domains".
json::value ToJson(const WhitelistGetResp& resp) {
    json::object o;
    if (!resp.Emails.empty()) o["emails"] = strings(resp.Emails);
    if (!resp.Domains.empty()) o["domains"] = strings(resp.Domains);
    return o;
}

}  // namespace vq::activitymonitor::generated::api::v1

namespace vq::activitymonitor {

core::Result<std::optional<generated::api::v1::TessarinReq>> ParseTessarinReq(std::string_view json) {
    using generated::api::v1::TessarinReq;
    auto v = VQ_TRY(helpers::ParseJson(json));
    // Tested before ReadValue, which expects an object. Success therefore has two forms, an empty
    // optional and a filled one, and callers must check for both.
    if (v.is_null()) return std::optional<TessarinReq>();
    TessarinReq req;
    VQ_TRY(ReadValue(v, "", req));
    return std::optional<TessarinReq>(std::move(req));
}

}  // namespace vq::activitymonitor
