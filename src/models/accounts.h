// Per-account quarantine settings in table al (size limit, hourly release limit, incoming-
// filtration switch; -1 follows the server default) with the bytes each account's mail takes,
// kept in step with the e-mail index. Accounts holds only its collaborators: every method may be
// called from any thread. Writes go through the single write connection, reads through the pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "db/sql/value.h"
#include "models/defaults.h"
#include "models/incoming/config.h"
#include "models/repo/email/repo.h"

namespace vq::models {

extern const core::Error ErrAccountNameIsEmpty;  // "account name is empty"

// Deadline of the synchronisation that a read with Sync runs first.
inline constexpr std::chrono::seconds kSyncAccountsTimeout{120};
// Page size of a listing when none (or more) is asked for.
inline constexpr int64_t kMaxAccountsPage = 500;
// Account deletion removes mail in batches of this size, at most this many batches.
inline constexpr int64_t kDeleteAccountBatch = 1000;
inline constexpr int kDeleteAccountMaxBatches = 500;

struct Account {
    std::string Name;
    int64_t UsedBytesOut = 0;               // as last synchronised with the index
    int64_t LimitBytes = 0;                 // -1: the server default
    int64_t ReleasesLimit = 0;              // per hour; -1: the server default
    int64_t IncomingFiltrationEnabled = 0;  // above 0 on; -1: the server default
    bool IsDefaultLimitBytes = false;
    bool IsDefaultReleasesLimit = false;
    bool IsDefaultIncomingFiltration = false;

    // The three settings are the same (names, usage and flags aside).
    bool Equal(const Account& other) const;
    bool operator==(const Account&) const = default;
};

// How a listing compares used bytes: "gte", "lte" or "eq" (the default).
struct CompareType {
    std::string Text;
    bool Valid() const { return Text == "gte" || Text == "lte" || Text == "eq"; }
};

struct AccountParams {
    bool Search = false;  // the name is a substring and the used-bytes filter applies
    bool Sync = false;    // bring al up to date with the index before reading
    std::string AccountName;
    int64_t Used = 0;  // applies in search mode when above 0
    CompareType UsedType;
    int64_t Limit = 0;  // 0 or above 500: 500; negative: no limit
    int64_t Offset = 0;
    // A column name followed by the direction: "-" descending, any other character ascending.
    std::string OrderBy;

    // Set by prepare() only: the column comes from a fixed list, never from the caller's text.
    bool ordered = false;
    bool descending = false;
    std::string orderByCol;
    std::string orderByTable;

    void prepare();
    // The row query (or the count query) with its bound values.
    core::Result<std::pair<std::string, std::vector<db::sql::Arg>>> buildSelectQuery(bool count) const;
};

struct AccountResponse {
    std::vector<Account> Items;  // "items"
    int MaxCount = 0;            // "max_count": every matching account, regardless of paging
};

// Names of the settings a change carries (kSettingLimitBytes, ...).
using AccountFields = std::set<std::string>;

// What the account operations reach: the quarantine database and the server defaults (always
// required), the incoming-filtration config file (required by an Upsert that names the incoming
// switch) and the e-mail repository (required by Delete, for the account's mail).
struct AccountsDeps {
    db::Handles db;
    std::function<WTCAccountDefaultSettings&()> defaults;
    std::shared_ptr<incoming::ConfigManager> incoming;
    std::shared_ptr<repo::email::Repo> emails;
    std::chrono::nanoseconds syncTimeout = kSyncAccountsTimeout;
    std::chrono::nanoseconds writeTimeout = dbOperationTimeout;
};

class Accounts {
public:
    explicit Accounts(AccountsDeps deps);

    // Creates the account's row when it has none (a found row stays as it is). Limits of 0 or
    // less are stored as -1; the incoming switch is stored only when withIncomingFiltration,
    // else the column default (-1) applies.
    core::Status Save(Account account, bool withIncomingFiltration = false) const;
    // Creates or updates the account from the named settings and returns it as stored, with
    // the defaults filled in. Naming the incoming switch also enables or disables the account
    // in the incoming-filtration config file, before anything else.
    core::Result<Account> Upsert(Account account, const AccountFields& fields) const;
    // Deletes the account's quarantined mail, then its row (and through it its release records).
    core::Status Delete(const Account& account) const;

    // Optional synchronisation, the query, the defaults filled in. A read of one account (not
    // search mode) synchronises that account only.
    core::Result<AccountResponse> Select(AccountParams params) const;
    core::Result<int> MaxCount(const AccountParams& params) const;
    // Every account with quarantined mail gets a row; every row's used bytes become the sum of
    // its e-mails' sizes. One transaction under ctx.
    core::Status SyncAccounts(const core::Context& ctx) const;
    // The same for one account: its row is created when it has mail and none yet.
    core::Status SyncAccount(const core::Context& ctx, const std::string& name) const;
    // Accounts whose used bytes reach factor times their effective limit (the stored server
    // default in place of -1), with that limit in LimitBytes. An effective limit of 0 or below
    // means no limit: such an account is never selected.
    core::Result<std::vector<Account>> AccountsToClean(double factor) const;

private:
    core::Result<AccountResponse> selectDB(AccountParams& params) const;
    core::Status updateIncomingFiltrationConfig(const Account& account) const;
    void fillDefaultsForResponse(Account& account) const;

    AccountsDeps deps_;
};

}  // namespace vq::models
