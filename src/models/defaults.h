// The server-wide defaults of the account settings (quarantine size limit, hourly release limit,
// incoming-filtration switch), stored in account_default_settings and held by one write-through
// cache per process. Every method of WTCAccountDefaultSettings may be called from any thread;
// reads never touch the database, Update writes the database first and then memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "core/error.h"
#include "core/result.h"
#include "db/db.h"
#include "db/sql/db.h"
#include "instr/log/log.h"
#include "models/warmup.h"

namespace vq::models {

inline constexpr const char* kSettingLimitBytes = "limit_bytes";
inline constexpr const char* kSettingReleasesLimit = "releases_limit";
inline constexpr const char* kSettingIncomingFiltrationEnabled = "incoming_filtration_enabled";

// Where a model finds the quarantine database: its single write connection and its read pool.
// Looked up at each use, so that a model built once follows the handles that db::Init opened
// last (tests open a fresh database per test under the same process-wide models).
// Deadline of the database writes of account settings and their defaults.
inline constexpr std::chrono::seconds dbOperationTimeout{60};

extern const core::Error ErrSettingsAreEmpty;    // "settings are empty"
extern const core::Error ErrSettingNotFound;     // "update setting failed: setting was not found"

struct AccountDefaultSetting {
    std::string Setting;   // "setting"
    int64_t IntValue = 0;  // "int_value"

    // One of the three setting names.
    bool IsSupported() const;
    // The row of this setting's name, read on the read pool; on failure (ErrNoRows when there is
    // no row) the error, and the record is left as it was.
    core::Result<AccountDefaultSetting> selectValue(const db::Handles& db) const;
    friend bool operator==(const AccountDefaultSetting&, const AccountDefaultSetting&) = default;
};

// The body of the default-settings routes, in both directions.
struct AccountDefaultSettings {
    std::vector<AccountDefaultSetting> Settings;  // "settings"

    // Replaces Settings by every row of the table, read inside tx when given, else on the read
    // pool. Rows that fail to scan are skipped; their errors come back joined by ";".
    core::Status selectAll(const db::Handles& db, db::sql::Tx* tx = nullptr);
    // Writes the given values in one transaction and re-reads the whole table into Settings
    // inside it. A name without a row fails before anything is written.
    core::Status update(const db::Handles& db);
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const AccountDefaultSetting& s);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const AccountDefaultSettings& s);
// JSON readers following the service's rules (exact name, else case-insensitive; unknown
// members ignored; wrong types refused).
core::Status ReadValue(const boost::json::value& v, std::string_view field, AccountDefaultSetting& out);
core::Status ReadValue(const boost::json::value& v, std::string_view field, AccountDefaultSettings& out);


class WTCAccountDefaultSettings {
public:
    explicit WTCAccountDefaultSettings(db::Handles db);

    // The three defaults, always in the order limit_bytes, releases_limit,
    // incoming_filtration_enabled.
    std::vector<AccountDefaultSetting> GetAll() const;
    int64_t LimitBytes() const;
    int64_t ReleasesLimit() const;
    int64_t IncomingFiltrationEnabled() const;

    // Writes the settings to the database, then to memory. On success `settings` holds the whole
    // table as re-read inside the write transaction; on failure table and cache are unchanged.
    // The caller checks names and values.
    core::Status Update(AccountDefaultSettings& settings);

private:
    // Loads the values from the database, holding the lock; on failure the values stay.
    core::Status sync();
    friend std::unique_ptr<WTCAccountDefaultSettings> LoadAccountDefaults(const Retries& opts,
                                                                          db::Handles db);
    void setLocked(std::string_view name, int64_t value, bool warnUnknown);
    void log(std::string_view message) const;  // expects mu_ held

    int64_t limitBytes_ = 0;
    int64_t releasesLimit_ = 0;
    int64_t incomingFiltrationEnabled_ = 0;
    db::Handles db_;
    instr::log::Logger logger_;
    mutable std::mutex mu_;
};

// The process-wide cache on the process's quarantine handles, built and loaded on first use
// (once), then the same instance. A
// database that cannot be read in ten attempts one second apart ends the process with
// "failed to sync account defaults".
WTCAccountDefaultSettings& CachedAccountDefaults();

// Builds a cache on the given handles and loads it the way the first use of CachedAccountDefaults
// does, with the given retries; after the last failed attempt and its pause the process ends
// (exit status 1).
std::unique_ptr<WTCAccountDefaultSettings> LoadAccountDefaults(const Retries& opts, db::Handles db);

}  // namespace vq::models
