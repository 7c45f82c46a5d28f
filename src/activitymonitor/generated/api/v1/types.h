// The activity API's wire records: the verdict request as the mail filter writes it, the verdict
// answer, the limit and white-list bodies and the statistics tree (JSON keys in quotes).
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

using TessarinReqDirection = std::string;

struct TessarinReq {
    std::vector<AccountInfo> Accounts;      // "accounts"
    std::optional<std::string> AuthName;    // "auth_name"
    std::optional<TessarinReqDirection> Direction;  // "direction": "in", anything else is outgoing
    bool Forwarded = false;                 // "forwarded"
    std::vector<std::string> RcptEmails;    // "rcpt_emails"
    int64_t RcptCount = 0;                  // "rcpt_count"
    std::optional<std::string> ScriptName;  // "script_name"
    bool operator==(const TessarinReq&) const = default;
};

// "account", "domain", "sender_email", "script" (or "undefined" for an unknown type).
using SoTypeEnum = std::string;

struct VPluginResultItem {
    std::string Name;    // "name": the plugin
    double Result = 0;   // "result"
    bool operator==(const VPluginResultItem&) const = default;
};

struct VObjectResult {
    std::vector<VPluginResultItem> Hits;  // "hits"
    std::string Name;                     // "name"
    SoTypeEnum Type;                      // "type"
    bool operator==(const VObjectResult&) const = default;
};

struct TessarinResponse {
    std::vector<VObjectResult> Tessarin;  // "tessarin": written as [] when empty
    bool operator==(const TessarinResponse&) const = default;
};

struct SOLimit {
    std::optional<int64_t> Limit;  // "limit"; absent and null are the same
    bool operator==(const SOLimit&) const = default;
};

struct SOWhitelisted {
    std::string Name;                  // "name"
    std::optional<bool> Whitelisted;   // "whitelisted"
    bool operator==(const SOWhitelisted&) const = default;
};

using LimitsDefaultLimitMode = int64_t;

struct LimitsDefault {
    int64_t Account = 0;                  // "account"
    int64_t Domain = 0;                   // "domain"
    LimitsDefaultLimitMode LimitMode = 0;  // "limit_mode"
    int64_t Script = 0;                   // "script"
    int64_t SenderEmail = 0;              // "sender_email"
    bool operator==(const LimitsDefault&) const = default;
};

struct WhitelistPostReq {
    std::string Type;   // "type": "email" or "domain"
    std::string Value;  // "value"
    bool operator==(const WhitelistPostReq&) const = default;
};

struct WhitelistGetResp {
    std::vector<std::string> Emails;   // "emails", left out when empty
    std::vector<std::string> Domains;  // "domains", left out when empty
    bool operator==(const WhitelistGetResp&) const = default;
};

// The statistics tree.
struct SenderEmailSO {
    std::string AccountId;   // "account_id"
    std::string DomainId;    // "domain_id"
    bool Exclusion = false;  // "exclusion"
    std::string Id;          // "id"
    int64_t Limit = 0;       // "limit"
    int64_t Messages = 0;    // "messages"
    std::string Name;        // "name"
    int64_t Quarantined = 0;  // "quarantined"
    bool RateLimited = false;  // "rateLimited"
    bool Whitelisted = false;  // "whitelisted"
    bool operator==(const SenderEmailSO&) const = default;
};

struct DomainSO {
    std::string AccountId;   // "account_id"
    bool Exclusion = false;  // "exclusion"
    std::string Id;          // "id"
    int64_t Limit = 0;       // "limit"
    int64_t Messages = 0;    // "messages"
    std::string Name;        // "name"
    int64_t Quarantined = 0;  // "quarantined"
    bool RateLimited = false;  // "rateLimited"
    std::optional<std::vector<SenderEmailSO>> SenderEmails;  // "sender_emails": null until one is found
    bool Whitelisted = false;  // "whitelisted"
    bool operator==(const DomainSO&) const = default;
};

struct ScriptSO {
    std::string AccountId;   // "account_id"
    bool Exclusion = false;  // "exclusion"
    std::string Id;          // "id"
    int64_t Limit = 0;       // "limit"
    int64_t Messages = 0;    // "messages"
    std::string Name;        // "name"
    int64_t Quarantined = 0;  // "quarantined"
    bool RateLimited = false;  // "rateLimited"
    bool Whitelisted = false;  // "whitelisted"
    bool operator==(const ScriptSO&) const = default;
};

struct AccountSO {
    std::optional<std::vector<DomainSO>> Domains;  // "domains": null until one is found
    bool Exclusion = false;         // "exclusion"
    std::string Id;                 // "id"
    int64_t Limit = 0;              // "limit"
    int64_t Messages = 0;           // "messages"
    std::string Name;               // "name"
    int64_t Quarantined = 0;        // "quarantined"
    bool RateLimited = false;       // "rateLimited"
    std::optional<std::vector<ScriptSO>> Scripts;  // "scripts": null until one is found
    bool Whitelisted = false;       // "whitelisted"
    bool operator==(const AccountSO&) const = default;
};

}  // namespace vq::activitymonitor::generated::api::v1
