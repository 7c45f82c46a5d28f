// The records through which the service speaks about quarantined mail, with their JSON forms:
// the API writes Email and SearchResp; Attachment and ScriptHeader are also read from the JSON
// payloads of the incoming stream. Plain values: copy them freely, one thread at a time each.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/result.h"

namespace vq::models::repo::email {

// One attachment as the mail filter described it.
struct Attachment {
    std::string ContentType;  // "content_type"
    std::string FileName;     // "file_name"
    int64_t Size = 0;         // "size"

    // True when both texts are blank (white space only) and Size is 0.
    bool Empty() const;
    bool operator==(const Attachment&) const = default;
};

// The header line of the script that sent the message, as the filter saw it, and its parts.
struct ScriptHeader {
    std::string Raw;     // "raw"
    std::string Domain;  // "domain"
    std::string Path;    // "path"

    // True when all three are blank (white space only).
    bool Empty() const;
    bool operator==(const ScriptHeader&) const = default;
};

// One quarantined e-mail as the API shows it. Header, Body and Raw are filled only when a
// single message is read from its file.
struct Email {
    std::string ID;  // random UUID, 36-character text form
    int64_t SizeBytes = 0;
    std::string AccountName;
    std::string Sender;
    std::vector<std::string> Recipients;
    int64_t ReceivedDate = 0;  // unix seconds
    std::string Subject;
    // Absent (written as null) is not the same as an empty list (written as []).
    std::optional<std::vector<std::string>> Reasons;
    std::map<std::string, std::vector<std::string>> Header;
    std::string Body;  // bytes
    std::vector<Attachment> Attachments;
    std::string Raw;  // bytes
    email::ScriptHeader ScriptHeader;

    bool operator==(const Email&) const = default;
};

// Id, account and size only: what the cleaner, account deletion and the release command need.
struct LightEmail {
    std::string EmailID;      // column "email_id"
    std::string AccountName;  // column "account_name"
    int64_t SizeBytes = 0;    // column "size_bytes"

    bool operator==(const LightEmail&) const = default;
};

// A search as callers fill it; prepare() normalises it and fills the last three fields.
struct SearchParams {
    std::vector<std::string> EmailIDs;
    std::string AccountName;
    std::string Sender;
    std::vector<std::string> Recipients;
    std::string Subject;
    std::string Reason;
    int64_t ReceivedDate = 0;
    int64_t SinceReceivedDate = 0;
    int64_t ReceivedDateFrom = 0;
    int64_t ReceivedDateTo = 0;
    int64_t Limit = 0;
    int64_t Offset = 0;
    bool ForceLimit = false;
    // A column name followed by the direction: "-" descending, any other character ascending.
    std::string OrderBy;

    // Set by prepare() only: 0 none, 1 ascending, 2 descending; the column and its table come
    // from a fixed list, never from the caller's text.
    int order = 0;
    std::string orderByCol;
    std::string orderByTable;

    // Page size default (also for a limit below 0) and cap (120 unless ForceLimit) and the
    // ordering; changes the record.
    void prepare();
};

struct SearchResp {
    std::vector<Email> Items;  // "items", [] when nothing matched
    int64_t MaxCount = 0;      // "max_count": all matching e-mails, regardless of paging
};

struct SearchLightResp {
    std::vector<LightEmail> Items;
    int64_t MaxCount = 0;
};

inline constexpr int64_t kDefaultSearchLimit = 120;

// ---- JSON ---------------------------------------------------------------------------------
// Objects are built with their members in the order the API writes them (record fields as
// declared, header names sorted bytewise): encode them with helpers::KeyOrder::AsStored.

boost::json::value ToJson(const Attachment& a);
boost::json::value ToJson(const ScriptHeader& sh);
boost::json::value ToJson(const Email& e);
boost::json::value ToJson(const SearchResp& r);

// Readers with the service's JSON rules (helpers/json.h); fields whose members are missing
// keep their values. "size" must be an integer.
core::Status ReadValue(const boost::json::value& v, std::string_view field, Attachment& out);
core::Status ReadValue(const boost::json::value& v, std::string_view field, ScriptHeader& out);

}  // namespace vq::models::repo::email
