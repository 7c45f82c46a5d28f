// The verdict request's wire records as the mail filter writes them (JSON keys in quotes).
// Plain values: no behaviour, nothing of the service included, safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vq::activitymonitor::generated::api::v1 {

struct SenderInfo {
    std::optional<std::string> DomainName;  // "domain_name"
    std::optional<std::string> MailFrom;    // "mail_from"
    bool operator==(const SenderInfo&) const = default;
};

struct AccountInfo {
    std::string Name;                      // "name"
    std::vector<v1::SenderInfo> SenderInfo;  // "sender_info"
    bool operator==(const AccountInfo&) const = default;
};

struct TessarinReq {
    std::vector<AccountInfo> Accounts;      // "accounts"
    std::optional<std::string> AuthName;    // "auth_name"
    std::optional<std::string> Direction;   // "direction": "in", anything else is outgoing
    bool Forwarded = false;                 // "forwarded"
    std::vector<std::string> RcptEmails;    // "rcpt_emails"
    int64_t RcptCount = 0;                  // "rcpt_count"
    std::optional<std::string> ScriptName;  // "script_name"
    bool operator==(const TessarinReq&) const = default;
};

}  // namespace vq::activitymonitor::generated::api::v1
