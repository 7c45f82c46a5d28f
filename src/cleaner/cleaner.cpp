#include "cleaner/cleaner.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "cleaner/optimize.h"
#include "core/gofmt.h"
#include "instr/sentry/sentry.h"
#include "models/am/wbl.h"
#include "models/repo/email/indexed.h"
#include "models/stats.h"

namespace vq::cleaner {

namespace log = instr::log;
using core::Context;
using core::Error;
using core::Fail;
using core::Ok;
using core::Status;
using models::repo::email::LightEmail;

const Error ErrTTLIsLowerThan = Error::Fixed("ttl is lower than 1 hour");
const Error ErrCleanFailed = Error::Fixed("clean failed for some account(s)");

namespace {

constexpr auto kFirstOptimizeAfter = std::chrono::seconds(1);
constexpr auto kLongestFirstCycleWait = std::chrono::seconds(10);
constexpr std::chrono::nanoseconds kDay = std::chrono::hours(24);

void report(const Error& err) { instr::sentry::Hub::Current()->CaptureException(err); }

std::string errText(const Status& st) { return st ? "<nil>" : st.error().Message(); }

// The found e-mails less the skipped ones, at most `want` of them.
std::vector<LightEmail> withoutSkipped(std::vector<LightEmail> found, const std::set<std::string>& skipped,
                                       int64_t want) {
    if (!skipped.empty())
        std::erase_if(found, [&](const LightEmail& e) { return skipped.contains(e.EmailID); });
    if (want >= 0 && found.size() > static_cast<size_t>(want)) found.resize(static_cast<size_t>(want));
    return found;
}

// The failures' texts for the cycle's error, the first few of them whole.
std::string joinFailures(const std::vector<std::string>& failures) {
    constexpr size_t kShown = kMaxDeleteFailures + 1;
    if (failures.size() <= kShown) return fmt::format("{}", fmt::join(failures, ","));
    std::vector<std::string> shown(failures.begin(), failures.begin() + kShown);
    return fmt::format("{},and {} more", fmt::join(shown, ","), failures.size() - kShown);
}

// The first dependency that deps lacks, or null.
const char* missingDependency(const Deps& d) {
    if (!d.store) return "message store";
    if (!d.emailRepo) return "e-mail repository";
    if (!d.syncAccounts || !d.accountsToClean) return "account steps";
    if (!d.cleanActivityMonitorTables || !d.cleanExpiredWhiteBlackListRecords) return "activity clean-ups";
    if (!d.cleanExpiredReleasesStatsRecords || !d.cleanIncomingStats) return "statistics clean-ups";
    if (!d.indexedEmailIDs) return "index lookup";
    if (!d.markReleasesDelivered) return "release marks";
    if (!d.clock) return "clock";
    if (!d.stat) return "cycle metric";
    return nullptr;
}

}  // namespace

Deps StoreDeps(db::Handles quarantine, std::shared_ptr<const models::am::Env> am,
               instr::stat::metrics::CleanerStat& stat, models::WTCAccountDefaultSettings& defaults,
               std::shared_ptr<models::repo::email::MessageStore> store,
               std::shared_ptr<models::repo::email::Repo> emailRepo,
               std::shared_ptr<const models::repo::email::ReleaseClaims> claims) {
    models::AccountsDeps ad;
    ad.db = quarantine;
    ad.defaults = [&defaults]() -> models::WTCAccountDefaultSettings& { return defaults; };
    auto accounts = std::make_shared<models::Accounts>(std::move(ad));
    auto stats =
        std::make_shared<models::Stats>(quarantine, am->clock, [&defaults] { return defaults.ReleasesLimit(); });
    Deps d;
    d.store = std::move(store);
    d.emailRepo = std::move(emailRepo);
    d.syncAccounts = [accounts](const Context& ctx) { return accounts->SyncAccounts(ctx); };
    d.accountsToClean = [accounts](double factor) { return accounts->AccountsToClean(factor); };
    d.cleanActivityMonitorTables = [am](const Context& ctx) { return models::am::CleanActivityMonitorTables(ctx, *am); };
    d.cleanExpiredWhiteBlackListRecords = [am](const Context& ctx) {
        return models::am::CleanExpiredWhiteBlackListRecords(ctx, *am);
    };
    d.cleanExpiredReleasesStatsRecords = [stats](const Context& ctx) {
        return stats->CleanExpiredReleasesStatsRecords(ctx);
    };
    d.cleanIncomingStats = [stats] { return stats->CleanIncomingStats(); };
    d.markReleasesDelivered = [claims] { return claims->RetryMarks(); };
    d.indexedEmailIDs = [quarantine](const std::vector<std::string>& ids) {
        return models::repo::email::IndexedEmailIDs(quarantine, ids);
    };
    d.quarantineDB = std::move(quarantine);
    d.amDB = am->db;
    d.clock = am->clock;
    d.stat = &stat;
    return d;
}

core::Result<std::unique_ptr<Cleaner>> NewCleaner(std::string rootDir, std::chrono::nanoseconds interval,
                                                  int64_t avgMailSize, int64_t ttlHours, int64_t batchSize,
                                                  std::chrono::nanoseconds optimizeDBInterval, double factor,
                                                  Deps deps) {
    if (interval <= std::chrono::nanoseconds::zero())
        return Fail(fmt::format("cleaner interval must be above zero, got {}", core::FormatDuration(interval)));
    // Not above zero (NaN included) or infinite: the trim would free all of every account's mail.
    if (!(factor > 0) || !std::isfinite(factor))
        return Fail(fmt::format("cleaner factor must be a number above zero, got {}", factor));
    Cleaner::Settings s;
    s.rootDir = std::move(rootDir);
    s.factor = factor;
    s.interval = interval;
    s.optimizeDBInterval = optimizeDBInterval < std::chrono::nanoseconds(1) ? kDefaultOptimizeDBInterval
                                                                            : optimizeDBInterval;
    s.cleanFoldersOnIteration = kDay / interval;
    s.avgMailSize = avgMailSize < 1 ? kDefaultAvgMailSize : avgMailSize;
    s.ttlHours = ttlHours;
    s.batchSize = batchSize < 1 ? kDefaultBatchSize : batchSize;
    if (const char* missing = missingDependency(deps))
        return Fail(fmt::format("cleaner built without its {}", missing));
    if (deps.store->Root() != s.rootDir)
        return Fail(fmt::format("cleaner on {} given the message store of {}", s.rootDir, deps.store->Root()));
    return std::make_unique<Cleaner>(std::move(s), std::move(deps));
}

Cleaner::Cleaner(Settings s, Deps deps)
    : s_(std::move(s)),
      d_(std::move(deps)),
      folders_(d_.store, d_.indexedEmailIDs, d_.clock,
               log::Instance().With({log::String("component", "Cleaner")})),
      logger_(log::Instance().With({log::String("component", "Cleaner")})) {}

void Cleaner::Run(const Context& ctx) {
    logger_.Info("start cleaner", {log::String("rootDir", s_.rootDir), log::Int("ttlHours", s_.ttlHours),
                                   log::Int("batchSize", s_.batchSize),
                                   log::String("interval", core::FormatDuration(s_.interval)),
                                   log::String("optimizeDBInterval", core::FormatDuration(s_.optimizeDBInterval))});
    auto& clock = *d_.clock;
    // Each timer is a due time on the steady clock. Work that outlasts a timer's period leaves
    // the other timer due, so it is served next; a timer is set again from the end of its own
    // work, which drops its ticks that fell meanwhile.
    const auto start = clock.Steady();
    auto optimizeDue = start + kFirstOptimizeAfter;
    auto cleanDue = start + std::min<core::Duration>(s_.interval, kLongestFirstCycleWait);
    int64_t counter = 0;
    while (!ctx.Done()) {
        const auto now = clock.Steady();
        const bool optimizeReady = optimizeDue <= now;
        const bool cleanReady = cleanDue <= now;
        if (optimizeReady && (!cleanReady || optimizeDue <= cleanDue)) {
            if (auto st = optimizeDB(ctx); !st)
                instr::sentry::LogErrorAndCaptureException(logger_, "failed to optimize dbs", st.error());
            optimizeDue = clock.Steady() + s_.optimizeDBInterval;
            continue;
        }
        if (cleanReady) {
            const bool withFolders = counter == s_.cleanFoldersOnIteration;
            iteration(ctx, withFolders);
            counter = withFolders ? 0 : counter + 1;
            cleanDue = clock.Steady() + s_.interval;
            continue;
        }
        if (clock.Sleep(ctx, std::min(optimizeDue, cleanDue) - now)) break;
    }
    logger_.Info("context is done, stop cleaning", {log::String("method", "Run")});
}

void Cleaner::iteration(const Context& ctx, bool withFolders) {
    d_.stat->StartCycle();
    logger_.Info("cleaning started");

    // Released e-mails whose delivered marks failed: every pass tries them again, so that the
    // window in which a restart would hand them over again closes as soon as the index is free.
    if (auto st = d_.markReleasesDelivered(); !st)
        instr::sentry::LogErrorAndCaptureException(logger_, "failed to mark released email as delivered", st.error());

    if (auto st = cleanOldQuarantineEntries(ctx); !st) {
        report(core::Wrap(st.error(), "cleanOldQuarantineEntries"));
        logger_.Error("cleanOldQuarantineEntries finished with error(s)", {log::Err(st.error())});
    }
    if (auto st = d_.cleanActivityMonitorTables(ctx); !st)
        instr::sentry::LogErrorAndCaptureException(logger_, "failed to clean activity monitor statistic", st.error());
    if (auto st = d_.cleanExpiredWhiteBlackListRecords(ctx); !st)
        instr::sentry::LogErrorAndCaptureException(logger_, "failed to clean white/black list records", st.error());
    if (auto st = d_.cleanExpiredReleasesStatsRecords(ctx); !st)
        instr::sentry::LogErrorAndCaptureException(logger_, "failed to clean releases stats records", st.error());
    if (auto st = d_.cleanIncomingStats(); !st)
        instr::sentry::LogErrorAndCaptureException(logger_, "failed to clean incoming stats", st.error());
    if (auto st = clean(ctx, true); !st) logger_.Error("clean finished with error", {log::Err(st.error())});
    if (withFolders) {
        if (auto st = cleanEmptyFolders(); !st) {
            report(core::Wrap(st.error(), "cleanEmptyFolders"));
            logger_.Error("cleanFolderErr finished with error", {log::Err(st.error())});
        }
    }

    const int64_t seconds = d_.stat->FinishCycle();
    logger_.Info("cleaning finished", {log::Int("durationSec", seconds)});
}

Status Cleaner::cleanOldQuarantineEntries(const Context& ctx) {
    // A TTL of 0 or less would put the cut-off at or after now and delete every e-mail.
    if (s_.ttlHours <= 0) return Fail(ErrTTLIsLowerThan);
    const int64_t nowUnix =
        std::chrono::duration_cast<std::chrono::seconds>(d_.clock->Now().time_since_epoch()).count();
    // A TTL set very long to keep mail for good puts the cut-off at or before 1970, where no
    // e-mail is old enough; the search would read such a cut-off as no date filter at all and
    // delete every e-mail. Compared before multiplying, so that no TTL overflows.
    if (s_.ttlHours > (nowUnix - 1) / 3600) return Ok();
    const int64_t cutoffUnix = nowUnix - s_.ttlHours * 3600;

    int64_t total = 0;
    std::vector<std::string> failures;
    std::set<std::string> skipped;  // rows that could not be deleted: not asked for again
    int idlePasses = 0;
    for (int pass = 0; pass < kMaxOldEntriesPasses && !ctx.Done(); ++pass) {
        models::repo::email::SearchParams p;
        p.ReceivedDateTo = cutoffUnix;
        // Enough to fill a batch however many of the skipped ones the search returns again.
        p.Limit = s_.batchSize + static_cast<int64_t>(skipped.size());
        p.ForceLimit = true;
        auto found = d_.emailRepo->SearchLight(&p);
        if (!found) return Fail(core::Wrap(found.error(), "failed to select email_ids to clean"));
        auto batch = withoutSkipped(std::move(found->Items), skipped, s_.batchSize);
        if (batch.empty()) break;
        const auto n = static_cast<int64_t>(batch.size());
        if (logger_.Enabled(log::Level::Debug)) logger_.Debug("old records to delete", {log::Int("count", n)});
        auto done = purge(ctx, batch, skipped, logger_);
        for (auto& f : done.failures) failures.push_back("failed to delete old email records: " + f);
        const auto purged = static_cast<int64_t>(done.purged.size());
        if (purged > 0) d_.stat->Add(static_cast<int32_t>(purged));
        total += purged;
        // Only passes that delete nothing at all (the index refuses every delete) end the
        // purge early; mail that fails on its own is skipped and the rest goes on.
        if (purged == 0 && ++idlePasses > static_cast<int>(kMaxDeleteFailures)) break;
    }
    if (total > 0) logger_.Info("old quarantine entries have been cleaned", {log::Int("count", total)});
    if (!failures.empty())
        return Fail(fmt::format("cleanOldQuarantineEntries finished with error(s): {}", joinFailures(failures)));
    return Ok();
}

Status Cleaner::clean(const Context& ctx, bool sync) {
    if (sync) {
        if (auto st = d_.syncAccounts(ctx); !st)
            instr::sentry::LogErrorAndCaptureException(logger_, "failed to sync account", st.error());
        else if (logger_.Enabled(log::Level::Debug))
            logger_.Debug("account synced");
    }
    auto accounts = d_.accountsToClean(s_.factor);
    if (!accounts) {
        report(accounts.error());
        return Fail(core::Wrap(accounts.error(), "failed to get accounts for clean"));
    }
    if (accounts->empty()) {
        if (logger_.Enabled(log::Level::Debug)) logger_.Debug("nothing to clean");
        return Ok();
    }
    bool anyFailed = false;
    for (const auto& a : *accounts) {
        auto l = logger_.With({log::String("accountName", a.Name), log::Int("limitBytes", a.LimitBytes)});
        if (l.Enabled(log::Level::Debug)) l.Debug("cleaning account");
        auto r = cleanAccount(ctx, a);
        if (!r) {
            anyFailed = true;
            instr::sentry::LogErrorAndCaptureException(l, "clean finished with error for account", r.error());
            continue;
        }
        if (l.Enabled(log::Level::Debug))
            l.Debug("account was cleaned", {log::Int("removedCount", r->first), log::Int("clearedBytes", r->second)});
    }
    if (anyFailed) return Fail(ErrCleanFailed);
    return Ok();
}

core::Result<std::pair<int64_t, int64_t>> Cleaner::cleanAccount(const Context& ctx, const models::Account& account) {
    // An effective limit of 0 or less means the account has no limit.
    if (account.LimitBytes <= 0) return std::pair<int64_t, int64_t>{0, 0};
    auto l = logger_.With({log::String("accountName", account.Name), log::Int("limitBytes", account.LimitBytes)});
    const bool debug = l.Enabled(log::Level::Debug);

    const double over = static_cast<double>(account.UsedBytesOut) - static_cast<double>(account.LimitBytes) * s_.factor;
    int64_t delta = static_cast<int64_t>(over);  // truncated toward zero
    const int64_t delta0 = delta;
    int64_t avg = s_.avgMailSize;
    bool avgFixed = false;
    int64_t removed = 0, cleared = 0;
    std::set<std::string> skipped;  // the account's mail whose rows could not be deleted

    for (int i = 0; i < kMaxAccountPasses; ++i) {
        if (debug)
            l.Debug("start", {log::Int("interation", i), log::Int("delta", delta), log::Int("avgMailSizeBytes", avg)});
        if (delta <= avg) break;
        models::repo::email::SearchParams p;
        p.AccountName = account.Name;
        p.OrderBy = "received_date+";
        p.ForceLimit = true;
        const int64_t want = std::min(s_.batchSize, delta / avg);
        // The oldest come first again: ask past the skipped ones.
        p.Limit = want + static_cast<int64_t>(skipped.size());
        auto found = d_.emailRepo->SearchLight(&p);
        if (!found) return Fail(core::Wrap(found.error(), "error getting object to delete"));
        if (!avgFixed && found->MaxCount > 0) {
            avg = account.UsedBytesOut / found->MaxCount;
            // Fewer used bytes than e-mails (a stale sum): the division must never see 0.
            if (avg <= 0) avg = std::max<int64_t>(s_.avgMailSize, 1);
            avgFixed = true;
        }
        auto done = realClean(ctx, withoutSkipped(std::move(found->Items), skipped, want), delta, skipped, l);
        if (!done) return Fail(done.error());
        if (debug)
            l.Debug("end", {log::Int("iteration", i), log::Int("deletedObjsCount", done->first),
                            log::Int("cleanerSpaceBytes\t", done->second)});
        delta -= done->second;
        removed += done->first;
        cleared += done->second;
    }
    if (delta <= delta0 / 2 || delta0 / 2 <= kSmallDeltaBytes) return std::pair<int64_t, int64_t>{removed, cleared};
    return Fail(fmt::format("after {} iterations {} KB still hasn't been cleared", kMaxAccountPasses, delta / 1024));
}

core::Result<std::pair<int64_t, int64_t>> Cleaner::realClean(const Context& ctx, const std::vector<LightEmail>& emails,
                                                             int64_t delta) {
    std::set<std::string> skipped;
    return realClean(ctx, emails, delta, skipped, logger_);
}

core::Result<std::pair<int64_t, int64_t>> Cleaner::realClean(const Context& ctx, const std::vector<LightEmail>& emails,
                                                             int64_t delta, std::set<std::string>& skipped,
                                                             const log::Logger& l) {
    std::vector<LightEmail> taken;
    int64_t sum = 0;
    for (const auto& e : emails) {
        if (sum >= delta) break;
        taken.push_back(e);
        sum += e.SizeBytes;
    }
    if (taken.empty()) return std::pair<int64_t, int64_t>{0, 0};
    auto done = purge(ctx, taken, skipped, l);
    // Nothing deleted at all: the index refuses deletes, and the account's trim ends here.
    if (done.purged.empty() && done.firstRowError)
        return Fail(core::Wrap(*done.firstRowError, "error deleting object(s)"));
    const auto n = static_cast<int64_t>(done.purged.size());
    int64_t bytes = 0;
    for (const auto& e : done.purged) bytes += e.SizeBytes;
    if (n > 0) d_.stat->Add(static_cast<int32_t>(n));
    return std::pair<int64_t, int64_t>{n, bytes};
}

Cleaner::Purged Cleaner::purge(const Context& ctx, const std::vector<LightEmail>& emails,
                               std::set<std::string>& skipped, const log::Logger& l) {
    namespace email = models::repo::email;
    Purged out;
    auto st = d_.emailRepo->DeleteBatch(ctx, emails);
    if (st || core::Is(st.error(), email::ErrFilesLeft)) {
        // Every row went; files that stay name no row now and the orphan sweep retries them.
        out.purged = emails;
        if (!st) {
            instr::sentry::LogErrorAndCaptureException(l, "failed to remove files of deleted emails", st.error());
            out.failures.push_back(st.error().Message());
        }
        return out;
    }
    // The batch's rows are all still there. A stop ends the work; otherwise one e-mail at a
    // time, so that one that cannot go costs only itself.
    if (ctx.Done()) {
        out.firstRowError = st.error();
        out.failures.push_back(st.error().Message());
        return out;
    }
    size_t failedInARow = 0;
    for (const auto& e : emails) {
        // As many failures in a row as a whole cycle tolerates: the index refuses every delete,
        // and the rest waits for the next pass rather than be tried one by one.
        if (failedInARow > kMaxDeleteFailures || ctx.Done()) break;
        auto one = d_.emailRepo->DeleteBatch(ctx, {e});
        auto el = l.With({log::String("emailId", e.EmailID)});
        if (one || core::Is(one.error(), email::ErrFilesLeft)) {
            out.purged.push_back(e);
            failedInARow = 0;
            if (!one) {
                instr::sentry::LogErrorAndCaptureException(el, "failed to remove file of deleted email", one.error());
                out.failures.push_back(one.error().Message());
            }
            continue;
        }
        ++failedInARow;
        skipped.insert(e.EmailID);
        if (!out.firstRowError) out.firstRowError = one.error();
        instr::sentry::LogErrorAndCaptureException(el, "failed to delete email, skipped", one.error());
        out.failures.push_back(one.error().Message());
    }
    return out;
}

Status Cleaner::cleanEmptyFolders() {
    // Before the walks, so that a directory the sweep empties goes in the same pass.
    if (auto swept = folders_.SweepOrphanFiles(); !swept)
        instr::sentry::LogErrorAndCaptureException(logger_, "failed to sweep orphan message files", swept.error());
    return folders_.cleanEmptyFolders();
}

Status Cleaner::optimizeDB(const Context& ctx) {
    if (logger_.Enabled(log::Level::Debug)) logger_.Debug("optimizing dbs");
    const Status q = OptimizeDatabase(ctx, d_.quarantineDB, *d_.clock, s_.compaction);
    const Status a = OptimizeDatabase(ctx, d_.amDB, *d_.clock, s_.compaction);
    if (!q || !a) return Fail(fmt::format("optmize dbs failed, quaratnine: {}, am: {}", errText(q), errText(a)));
    logger_.Info("db optimized");
    return Ok();
}

}  // namespace vq::cleaner
