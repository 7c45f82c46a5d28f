// The spam count that follows a stored message: the sender-object request that the mail filter
// put into the stream's `u` container, the counter that counts the message as spam for those
// objects, and the group of detached counting tasks that the service waits for before it
// closes the databases. SpamCounter implementations must be safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/context.h"
#include "core/result.h"
#include "core/waitgroup.h"

namespace vq::controllers {

// The verdict request's records as the filter writes them (JSON keys in quotes). Only what a
// save needs is looked at here; the activity monitor owns their meaning.
struct SenderInfo {
    std::optional<std::string> DomainName;  // "domain_name"
    std::optional<std::string> MailFrom;    // "mail_from"
    bool operator==(const SenderInfo&) const = default;
};

struct AccountInfo {
    std::string Name;                     // "name"
    std::vector<controllers::SenderInfo> SenderInfo;  // "sender_info"
    bool operator==(const AccountInfo&) const = default;
};

struct TessarinReq {
    std::vector<AccountInfo> Accounts;           // "accounts"
    std::optional<std::string> AuthName;         // "auth_name"
    std::optional<std::string> Direction;        // "direction": "in", anything else is outgoing
    bool Forwarded = false;                      // "forwarded"
    std::vector<std::string> RcptEmails;         // "rcpt_emails"
    int64_t RcptCount = 0;                       // "rcpt_count"
    std::optional<std::string> ScriptName;       // "script_name"
    bool operator==(const TessarinReq&) const = default;
};

core::Status ReadValue(const boost::json::value& v, std::string_view field, SenderInfo& out);
core::Status ReadValue(const boost::json::value& v, std::string_view field, AccountInfo& out);
core::Status ReadValue(const boost::json::value& v, std::string_view field, TessarinReq& out);

// The request of a `u` value: none for JSON null, the JSON kit's error for anything that does
// not read as a request.
core::Result<std::optional<TessarinReq>> ParseTessarinReq(std::string_view json);

// Counts one quarantined message as spam for the request's sender objects. The context
// carries the request's values (the MTA message id under "mta-id") and a deadline.
class SpamCounter {
public:
    virtual ~SpamCounter() = default;
    virtual core::Status IncrSpam(const core::Context& ctx, const TessarinReq& req) = 0;
};

// Counts nothing, until the activity monitor provides the real counter.
class NoSpamCounter : public SpamCounter {
public:
    core::Status IncrSpam(const core::Context& ctx, const TessarinReq& req) override { return core::Ok(); }
};

// The context key of the MTA's message id, set by the save route.
inline constexpr const char* kMtaIDContextKey = "mta-id";

// Every spam-count task still running, process-wide. Each task has its own 10 s limit, so a
// wait for the group ends soon after the last save; the database closer must wait for it
// before it closes the handles those tasks write through.
core::WaitGroup& DetachedTasks();

}  // namespace vq::controllers
