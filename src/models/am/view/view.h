// The statistics view: how much outgoing mail each account sent since a moment, as a page of
// accounts with their domains, sender addresses and scripts, their limits, white-list and
// rate-limit flags. An AggregatedView is one request's query record, used by one thread;
// Select may run on many threads at once, each with its own record.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "activitymonitor/generated/api/v1/types.h"
#include "core/context.h"
#include "core/result.h"
#include "db/sql/db.h"
#include "instr/log/log.h"
#include "models/am/constants/constants.h"
#include "models/am/sender_object.h"

namespace vq::models::am::view {

namespace v1 = activitymonitor::generated::api::v1;

// Accounts per page when none is asked for, and the most a page holds.
inline constexpr int64_t kDefaultPageSize = 25;
inline constexpr int64_t kMaxPageSize = 100;
// The deadline the API gives one view.
inline constexpr std::chrono::seconds kSelectTimeout{15};

// One entry of the order table: the direction and the result column, or the level's name
// column when orderBySoName is set.
struct orderBy {
    std::string order;
    std::string byColumn;
    bool orderBySoName = false;
};

// The order table, keyed by the API's "order_by" words; built once, never changed.
const std::map<std::string, orderBy, std::less<>>& viewOrderings();

class AggregatedView {
public:
    std::string AccountName;  // filters: names containing the text; empty is no filter
    std::string Domain;
    std::string ScriptName;
    std::string SenderEmail;
    bool WhitelistedOnly = false;  // only white-listed domains and addresses (and what holds them)
    bool RateLimitedOnly = false;  // only rate-limited objects (and what holds them)
    int64_t Since = 0;             // unix seconds; 0 is today's local midnight
    int64_t Limit = 0;             // accounts per page: 0 gives 25, above 100 or below 0 gives 100
    int64_t Offset = 0;
    std::string OrderBy;  // a key of viewOrderings; another is logged and the default used

    // The page of accounts, an empty list when there is none. The level queries read in one
    // deferred transaction on a read-pool connection, so the counting writes never wait for a
    // view, and all levels see one snapshot. An hourly or daily bucket is counted only when it
    // starts at or after Since, an hourly row only while its object's UTC day has no daily row yet,
    // and a raw row unless the midnight fold has counted it and kept it for the rate window (the
    // marks name those), so nothing is counted twice or left out around a fold. The context's deadline
    // interrupts a running statement.
    core::Result<std::vector<v1::AccountSO>> Select(const core::Context& ctx, const Env& env);

private:
    struct rows {
        std::vector<v1::AccountSO> accounts;
        std::vector<v1::DomainSO> domains;
        std::vector<v1::SenderEmailSO> senderEmails;
        std::vector<v1::ScriptSO> scripts;
        std::unordered_set<std::string> rateLimited;
    };
    struct whitelistInfo {
        std::unordered_set<std::string> domains;
        std::unordered_set<std::string> senderEmails;
    };

    void fillDefaults(const Env& env);
    core::Result<std::vector<v1::AccountSO>> selectAccounts(const core::Context& ctx, db::sql::Tx& tx);
    core::Result<std::vector<v1::DomainSO>> selectDomains(const core::Context& ctx, db::sql::Tx& tx,
                                                          const std::vector<std::string>& accountIds);
    core::Result<std::vector<v1::SenderEmailSO>> selectSenderEmails(const core::Context& ctx, db::sql::Tx& tx,
                                                                    const std::vector<std::string>& accountIds);
    core::Result<std::vector<v1::ScriptSO>> selectScripts(const core::Context& ctx, db::sql::Tx& tx,
                                                          const std::vector<std::string>& accountIds);
    core::Result<std::unordered_set<std::string>> getRateLimitedIds(const core::Context& ctx, db::sql::Tx& tx);
    whitelistInfo getWhitelistInfo(const core::Context& ctx);
    std::vector<v1::AccountSO> merge(rows r, const whitelistInfo& wl);

    const Env* env_ = nullptr;
    constants::LimitMode mode_ = constants::LimitModeBySender;
    orderBy orderBy_;
    instr::log::Logger logger_ = instr::log::Instance();
};

}  // namespace vq::models::am::view
