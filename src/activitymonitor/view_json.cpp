/*
 * Converts the activity records to and from JSON. Boost.JSON's value_from finds the tag_invoke
 * overloads through the records' namespace, so converting an account also converts its domains,
 * their sender emails and its scripts. Objects keep the order of insertion, which makes the order
 * of the statements below the order of the output. The ReadValue functions go the other way: they
 * require an object, then read member by member and stop at the first error.
 */
#include "activitymonitor/view_json.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "helpers/json.h"

namespace vq::activitymonitor::generated::api::v1 {

namespace json = boost::json;

namespace {

// Keeps "not filled" apart from "empty": no list gives null, a list without items gives [].
template <typename T>
json::value listOrNull(const std::optional<std::vector<T>>& list) {
    if (!list) return nullptr;
    json::array a;
    a.reserve(list->size());
    for (const auto& item : *list) a.push_back(json::value_from(item));
    return a;
}

}  // namespace

// The members every level shares, from "exclusion" to "rateLimited", after those given first.
template <typename T>
json::object withShared(json::object obj, const T& o) {
    // The object comes in by value with the leading members already set, and these are appended
    // behind them. A domain thus reads account_id, exclusion to rateLimited, sender_emails,
    // whitelisted.
    obj["exclusion"] = o.Exclusion;
    obj["id"] = o.Id;
    obj["limit"] = o.Limit;
    obj["messages"] = o.Messages;
    obj["name"] = o.Name;
    obj["quarantined"] = o.Quarantined;
    obj["rateLimited"] = o.RateLimited;
    return obj;
}

void tag_invoke(json::value_from_tag, json::value& jv, const SenderEmailSO& o) {
    auto obj = withShared({{"account_id", o.AccountId}, {"domain_id", o.DomainId}}, o);
    obj["whitelisted"] = o.Whitelisted;
    jv = std::move(obj);
}

void tag_invoke(json::value_from_tag, json::value& jv, const DomainSO& o) {
    auto obj = withShared({{"account_id", o.AccountId}}, o);
    obj["sender_emails"] = listOrNull(o.SenderEmails);
    obj["whitelisted"] = o.Whitelisted;
    jv = std::move(obj);
}

void tag_invoke(json::value_from_tag, json::value& jv, const ScriptSO& o) {
    auto obj = withShared({{"account_id", o.AccountId}}, o);
    obj["whitelisted"] = o.Whitelisted;
    jv = std::move(obj);
}

// The domains go in before the shared members and the scripts after them, which keeps the keys in
// alphabetical order.
void tag_invoke(json::value_from_tag, json::value& jv, const AccountSO& o) {
    auto obj = withShared({{"domains", listOrNull(o.Domains)}}, o);
    obj["scripts"] = listOrNull(o.Scripts);
    obj["whitelisted"] = o.Whitelisted;
    jv = std::move(obj);
}

// Without a limit the result is {}, not null; a limit of 0 is still written.
void tag_invoke(json::value_from_tag, json::value& jv, const SOLimit& o) {
    json::object obj;
    if (o.Limit) obj["limit"] = *o.Limit;
    jv = std::move(obj);
}

void tag_invoke(json::value_from_tag, json::value& jv, const SOWhitelisted& o) {
    json::object obj{{"name", o.Name}};
    // Tests for presence, not for the value: false is written too.
    if (o.Whitelisted) obj["whitelisted"] = *o.Whitelisted;
    jv = std::move(obj);
}

void tag_invoke(json::value_from_tag, json::value& jv, const LimitsDefault& o) {
    jv = json::object{{"account", o.Account},
                      {"domain", o.Domain},
                      {"limit_mode", o.LimitMode},
                      {"script", o.Script},
                      {"sender_email", o.SenderEmail}};
}

core::Status ReadValue(const json::value& v, std::string_view, SOLimit& out) {
    const auto* obj = VQ_TRY(helpers::AsObject(v, "v1.SOLimit"));
    return helpers::ReadMember(*obj, "limit", out.Limit);
}

core::Status ReadValue(const json::value& v, std::string_view, SOWhitelisted& out) {
    const auto* obj = VQ_TRY(helpers::AsObject(v, "v1.SOWhitelisted"));
    VQ_TRY(helpers::ReadMember(*obj, "name", out.Name));
    return helpers::ReadMember(*obj, "whitelisted", out.Whitelisted);
}

// An error midway can leave out partly filled, so callers must use it only on success; changeBody
// drops its record on failure.
core::Status ReadValue(const json::value& v, std::string_view, LimitsDefault& out) {
    const auto* obj = VQ_TRY(helpers::AsObject(v, "v1.LimitsDefault"));
    VQ_TRY(helpers::ReadMember(*obj, "account", out.Account));
    VQ_TRY(helpers::ReadMember(*obj, "domain", out.Domain));
    VQ_TRY(helpers::ReadMember(*obj, "limit_mode", out.LimitMode));
    VQ_TRY(helpers::ReadMember(*obj, "script", out.Script));
    return helpers::ReadMember(*obj, "sender_email", out.SenderEmail);
}

}  // namespace vq::activitymonitor::generated::api::v1
