/*
 * Builds the de-duplication key of a notice and the JSON texts made from a batch. Both texts get
 * their entries from limitsArray, so the logged limits match those delivered.
 */
#include "notifications/sl_info.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "helpers/json.h"

namespace vq::notifications {

namespace constants = models::am::constants;

// The key holds just the fields that identify the object for its cause, and an unused field leaves
// its place empty. With account "u", domain "d" and sender "s", a domain key ends in ":u:d:" and a
// script key in ":u::s". Limit is left out, so notices differing only there share a key.
std::string SLInfo::buildKey() const {
    const std::string_view word = constants::String(Cause);
    switch (Cause) {
        case constants::SoTypeDomain: return fmt::format("{}:{}:{}:", word, Account, Domain);
        case constants::SoTypeSenderEmail: return fmt::format("{}:{}:{}:{}", word, Account, Domain, Sender);
        case constants::SoTypeScript: return fmt::format("{}:{}::{}", word, Account, Sender);
        default: return fmt::format("{}:{}::", word, Account);
    }
}

namespace {

// Cause and key stay out of the entries; an empty batch gives an empty array.
boost::json::array limitsArray(const std::vector<SLInfo>& limits) {
    boost::json::array out;
    for (const auto& l : limits) {
        boost::json::object o;
        o["account"] = l.Account;
        o["domain"] = l.Domain;
        o["sender"] = l.Sender;
        o["limit"] = l.Limit;
        out.push_back(std::move(o));
    }
    return out;
}

std::string encode(const boost::json::value& v) {
    // Strings, integers and containers only: the encoder has nothing it could refuse.
    auto text = helpers::Encode(v, 0, helpers::KeyOrder::AsStored);
    return text ? *text : std::string();
}

}  // namespace

std::string payloadForScript(const std::string& subject, const std::vector<SLInfo>& limits) {
    boost::json::object params;
    params["subject"] = subject;
    params["limits"] = limitsArray(limits);
    boost::json::object doc;
    doc["message_type"] = "VELimit";
    doc["params"] = std::move(params);
    return encode(doc);
}

std::string limitsJSON(const std::vector<SLInfo>& limits) { return encode(limitsArray(limits)); }

}  // namespace vq::notifications
