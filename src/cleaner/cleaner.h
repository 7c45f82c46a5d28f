// The "cleaner" process: one task that deletes mail past its TTL, frees space in accounts over
// their size limit, runs the activity and statistics purges, makes a daily pass over the storage
// tree and compacts both databases, each cycle reported to CleanerStat. A Cleaner belongs to the
// task that runs it: Run and the steps are not for several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cleaner/folders.h"
#include "cleaner/optimize.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "db/db.h"
#include "instr/log/log.h"
#include "instr/stat/metrics/cleaner_stat.h"
#include "models/accounts.h"
#include "models/defaults.h"
#include "models/am/sender_object.h"
#include "models/repo/email/release_claims.h"
#include "models/repo/email/repo.h"

namespace vq::cleaner {

extern const core::Error ErrTTLIsLowerThan;  // "ttl is lower than 1 hour"
extern const core::Error ErrCleanFailed;     // "clean failed for some account(s)"

// What the settings become when they are not above 0.
inline constexpr int64_t kDefaultAvgMailSize = 51200;
inline constexpr int64_t kDefaultBatchSize = 100;
inline constexpr std::chrono::hours kDefaultOptimizeDBInterval{4};

// Bounds of one cycle's work.
inline constexpr int kMaxOldEntriesPasses = 500;
inline constexpr size_t kMaxDeleteFailures = 10;
inline constexpr int kMaxAccountPasses = 10;
// An account whose half of the first delta is no more than this never fails its size trim.
inline constexpr int64_t kSmallDeltaBytes = 20971520;

// Everything the cleaner reaches besides its settings, so that tests can put doubles in. Every
// member is required: NewCleaner refuses deps that miss one.
struct Deps {
    // The message files of the storage root (the process's one store, whose file system the
    // folder pass uses) and the index over them.
    std::shared_ptr<models::repo::email::MessageStore> store;
    std::shared_ptr<models::repo::email::Repo> emailRepo;
    std::function<core::Status(const core::Context&)> syncAccounts;
    std::function<core::Result<std::vector<models::Account>>(double factor)> accountsToClean;
    std::function<core::Status(const core::Context&)> cleanActivityMonitorTables;
    std::function<core::Status(const core::Context&)> cleanExpiredWhiteBlackListRecords;
    std::function<core::Status(const core::Context&)> cleanExpiredReleasesStatsRecords;
    std::function<core::Status()> cleanIncomingStats;
    IndexLookup indexedEmailIDs;
    // Writes the delivered marks of this process's released e-mails that failed before
    // (ReleaseClaims::RetryMarks).
    std::function<core::Status()> markReleasesDelivered;
    db::Handles quarantineDB;
    db::Handles amDB;
    std::shared_ptr<core::Clock> clock;
    instr::stat::metrics::CleanerStat* stat = nullptr;
};

// The real steps on the given databases: the account table, the release and incoming purges and
// the index lookup on `quarantine` (with the server defaults of the account settings), the
// activity clean-ups on `am` (whose clock is used), the given store, index, metric and the
// process's release claims.
Deps StoreDeps(db::Handles quarantine, std::shared_ptr<const models::am::Env> am,
               instr::stat::metrics::CleanerStat& stat, models::WTCAccountDefaultSettings& defaults,
               std::shared_ptr<models::repo::email::MessageStore> store,
               std::shared_ptr<models::repo::email::Repo> emailRepo,
               std::shared_ptr<const models::repo::email::ReleaseClaims> claims);

class Cleaner {
public:
    struct Settings {
        std::string rootDir;
        double factor = 0;
        std::chrono::nanoseconds interval{0};
        std::chrono::nanoseconds optimizeDBInterval{0};
        int64_t cleanFoldersOnIteration = 0;
        int64_t avgMailSize = 0;
        int64_t ttlHours = 0;
        int64_t batchSize = 0;
        // How the databases are compacted (fixed, not configured).
        CompactOptions compaction;
    };
    Cleaner(Settings s, Deps deps);

    // Runs cleaning cycles and optimisations on their timers until ctx ends.
    void Run(const core::Context& ctx);

    const Settings& settings() const { return s_; }

    // The steps of Run, each usable on its own.
    void iteration(const core::Context& ctx, bool withFolders);
    core::Status cleanOldQuarantineEntries(const core::Context& ctx);
    core::Status clean(const core::Context& ctx, bool sync);
    // (removed count, cleared bytes); on failure the counts so far are lost with the error.
    core::Result<std::pair<int64_t, int64_t>> cleanAccount(const core::Context& ctx, const models::Account& account);
    // Deletes e-mails from the front of the list until their sizes reach delta: (count, bytes)
    // of those whose rows went. One whose rows cannot be deleted is skipped and reported; only
    // when none at all could be deleted does it fail.
    core::Result<std::pair<int64_t, int64_t>> realClean(const core::Context& ctx,
                                                        const std::vector<models::repo::email::LightEmail>& emails,
                                                        int64_t delta);
    // The orphan sweep, then the two walks that remove empty directories.
    core::Status cleanEmptyFolders();
    core::Status optimizeDB(const core::Context& ctx);

private:
    // What deleting a list of e-mails came to: the ones whose rows went (their files too, or
    // reported), the failures' texts, and the first error of a row that stays.
    struct Purged {
        std::vector<models::repo::email::LightEmail> purged;
        std::vector<std::string> failures;
        std::optional<core::Error> firstRowError;
    };
    // Deletes the e-mails as one batch; a batch that fails goes again one e-mail at a time,
    // and each whose rows cannot be deleted is reported and put into skipped.
    Purged purge(const core::Context& ctx, const std::vector<models::repo::email::LightEmail>& emails,
                 std::set<std::string>& skipped, const instr::log::Logger& l);
    core::Result<std::pair<int64_t, int64_t>> realClean(const core::Context& ctx,
                                                        const std::vector<models::repo::email::LightEmail>& emails,
                                                        int64_t delta, std::set<std::string>& skipped,
                                                        const instr::log::Logger& l);

    Settings s_;
    Deps d_;
    FolderPass folders_;
    instr::log::Logger logger_;
};

// Applies the defaults, computes how often the folder pass runs (24 h divided by the interval,
// integer division) and builds the cleaner. An interval that is not above zero is refused
// ("cleaner interval must be above zero, got %s"), and so is a factor that is not a finite number
// above zero ("cleaner factor must be a number above zero, got %v"), which would free all the
// mail of every account in each cycle. deps.store must be the store of rootDir.
core::Result<std::unique_ptr<Cleaner>> NewCleaner(std::string rootDir, std::chrono::nanoseconds interval,
                                                  int64_t avgMailSize, int64_t ttlHours, int64_t batchSize,
                                                  std::chrono::nanoseconds optimizeDBInterval, double factor,
                                                  Deps deps);

}  // namespace vq::cleaner
