// What every sender object is (account, domain, sender e-mail, script): the interfaces that the
// verdict chain and the routes use, and the base record of every kind with its stored row, its
// own limit and its period statistics (loaded in period_stats.cpp). An object belongs to the
// request that built it (or received it as a private copy from the sender-object cache) and is
// used by one thread; Env's parts are shared and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "db/read_session.h"
#include "db/sql/db.h"
#include "models/am/aggregator/aggregator.h"
#include "models/am/constants/constants.h"
#include "models/am/env.h"
#include "models/am/messages_stat.h"
#include "models/am/wbl.h"

namespace vq::models::am {

extern const core::Error ErrEmptyName;                 // "empty name"
extern const core::Error ErrEmptyAddress;              // "empty address"
extern const core::Error ErrEmptyAccountName;          // "empty account name"
extern const core::Error ErrEmptyAccountsMap;          // "empty accounts map"
extern const core::Error ErrEmptyRecipientCount;       // "empty recipient count"
extern const core::Error ErrRecipientCountTooLarge;    // "recipient count too large"
extern const core::Error ErrUnknownSenderObjectType;   // "unknown sender object type"
extern const core::Error ErrSenderObjectDoesNotExist;  // "sender object does not exist"

// A verdict request that lacks what the analysis needs, or holds a shape or a count no message
// has: the caller's fault, as opposed to a failure of the store or of a plugin.
bool IsVerdictRequestError(const core::Error& err);
// The error of a request of a shape no message has, with its own text.
core::Error VerdictRequestError(std::string text);

class CountingBatch;

struct RateLimitCause {
    constants::SoType SoType = constants::SoTypeUndefined;
    std::string SoName;
    friend bool operator==(const RateLimitCause&, const RateLimitCause&) = default;
};

struct RateLimitResult {
    bool RateLimited = false;
    RateLimitCause Cause;
    friend bool operator==(const RateLimitResult&, const RateLimitResult&) = default;
};

class LimitUpdater {
public:
    virtual ~LimitUpdater() = default;
    // Stores the object's own limit: -1 when it equals the type's server default.
    virtual core::Status UpdateLimit(const core::Context& ctx, int64_t limit) = 0;
};

class BaseSenderObjectAPI : public virtual LimitUpdater {
public:
    virtual int64_t GetHamMessages(constants::TimePeriod p) const = 0;
    virtual int64_t GetLimits() const = 0;
    virtual int64_t GetMinTimestamp() const = 0;
    virtual const std::string& GetName() const = 0;
    virtual const BaseSenderObjectAPI* GetParent() const = 0;
    virtual int64_t GetSpamMessages(constants::TimePeriod p) const = 0;
    // The stored period, or nullptr (always for periods 0 and 6).
    virtual const MessagesStat* GetStat(constants::TimePeriod p) const = 0;
    virtual constants::SoType GetType() const = 0;
    virtual bool IsLimitSet() const = 0;
    virtual bool IsPopulated() const = 0;
    virtual bool IsWhitelisted() const = 0;
};

class EdgeSenderObjectAPI : public virtual BaseSenderObjectAPI {
public:
    virtual core::Status IncrementHamMessages(const core::Context& ctx) = 0;
    virtual core::Status IncrementSpamMessages(const core::Context& ctx) = 0;
    // Finds or creates the rows of the object and its parents, then loads the period for each.
    virtual core::Status Populate(const core::Context& ctx, constants::TimePeriod p) = 0;
    virtual core::Result<RateLimitResult> RateLimited(const core::Context& ctx, constants::TimePeriod p) = 0;
    // Lets the reads of later Populate calls share the caller's read session (one snapshot,
    // one transaction start for all of them) until it is taken back with nullptr. The caller
    // ends the session before any write whose rows it reads afterwards; rows that Populate
    // creates itself end it too, so that the counts after them are read anew.
    virtual void ShareReads(db::ReadSession* rs) { (void)rs; }
    // Gathers the counts that later calls make into the caller's batch instead of submitting
    // each (until taken back with nullptr): the caller submits the batch whole, or drops it.
    virtual void CollectCounts(CountingBatch* batch) { (void)batch; }
};

// The latest end of an object's sender-side white-listing as an SQL expression over its name
// column, 0 when it has none; the legacy no-expiry value counts as no expiry.
std::string whitelistedUntilSQL(const char* type, const char* nameColumn);

// The base record of every kind.
class senderObject : public virtual BaseSenderObjectAPI {
public:
    senderObject(std::shared_ptr<const Env> env, constants::SoType type, std::string name);

    std::string Id;
    std::string Name;
    constants::SoType Type = constants::SoTypeUndefined;
    int64_t Limits = 0;  // effective: never -1 once read or created; 0 is no limit
    // The limits column as read (-1: the type's server default), which Limits was resolved from.
    int64_t StoredLimits = -1;
    bool Whitelisted = false;
    // Unix seconds at which the white-listing ends. It is compared with the clock at each use, so
    // a copy kept in the sender-object cache stops counting once its record has expired.
    int64_t WhitelistedUntil = kNoExpiryUnix;

    int64_t GetHamMessages(constants::TimePeriod p) const override;
    int64_t GetLimits() const override { return Limits; }
    int64_t GetMinTimestamp() const override { return minTimestamp; }
    const std::string& GetName() const override { return Name; }
    const BaseSenderObjectAPI* GetParent() const override { return nullptr; }
    int64_t GetSpamMessages(constants::TimePeriod p) const override;
    const MessagesStat* GetStat(constants::TimePeriod p) const override;
    constants::SoType GetType() const override { return Type; }
    bool IsLimitSet() const override { return Limits != 0; }
    bool IsPopulated() const override { return !Id.empty(); }
    bool IsWhitelisted() const override { return Whitelisted && now() < WhitelistedUntil; }
    core::Status UpdateLimit(const core::Context& ctx, int64_t limit) override;

    // Takes what the object's stored row says: its id, its stored limit (-1 reads as the
    // type's server default) and, for domains and sender e-mails, the end of its sender-side
    // white-listing (0 when it has none).
    void takeRow(std::string id, int64_t storedLimits, std::optional<int64_t> whitelistedUntil = std::nullopt);
    // populateInfo, except that the first day with daily statistics is taken from the daily
    // rows when this object has already loaded them: they are the rows that period 6 reads.
    core::Status populatePeriod(const core::Context& ctx, constants::TimePeriod p, db::ReadSession& rs);
    // Whether a load of period 1 would read today's hourly rows.
    bool needsHourly() const;
    // Loads the object's series of recent counts when it does not reach back to the start of
    // period 1's raw window yet; the session's snapshot ends first when it does. The hourly part
    // must be read after this: a series keeps the rows that a fold moves, but only those it
    // held before the fold, so a series loaded after a fold that the hourly part's snapshot
    // does not show would lack that hour in both.
    core::Status ensureSeries(const core::Context& ctx, db::ReadSession& rs) const;
    // The clock reading that period 1's windows are taken at, read before the snapshot that
    // its parts come from began: every hour that a fold in that snapshot has moved then lies
    // before the raw window or shows in the hourly part. Unset, populateInfo reads the clock.
    void setWindowClock(int64_t t) { windowAt_ = t; }
    // Today's hourly rows, read together with those of the other objects of the chain; the
    // next load of period 1 takes them instead of reading its own.
    void setHourlyAhead(MessagesStat stat) { hourlyAhead_ = std::move(stat); }
    // The aggregation marks read in the same snapshot right after those hourly rows, once for the
    // chain, with the daily cache's generation taken before that read; taken only with the
    // hourly rows, the next load of period 1 then reads no marks of its own.
    struct MarksAhead {
        aggregator::AggregationMarks marks;
        uint64_t generation = 0;
    };
    void setMarksAhead(const MarksAhead& m) { marksAhead_ = m; }

    // Loads one period's counts (once per object; period 6 every time), in the caller's read
    // session when given.
    core::Status populateInfo(const core::Context& ctx, constants::TimePeriod p);
    core::Status populateInfo(const core::Context& ctx, constants::TimePeriod p, db::ReadSession& rs);

protected:
    // "found" as a value: no row is no error.
    static core::Result<bool> found(core::Status st);
    // The id of a row this object creates.
    static std::string newUUID();

    // The same identity (id, name, type, limits, white-list flag) with no periods loaded.
    void copyIdentityFrom(const senderObject& o);
    // Inserts the row with a new id, ignoring a conflict; true when a row was added.
    core::Result<bool> insert(const core::Context& ctx, const std::string& sql, const std::vector<db::sql::Arg>& args);
    int64_t resolveLimit(int64_t stored) const;
    int64_t countOf(constants::TimePeriod p, bool spam) const;
    // The sums of the object's raw rows stamped after `after`. `hourly` is the hourly part that
    // the caller adds to them, read in rs's snapshot, when there is one.
    core::Result<MessagesStatItem> rawCounts(const core::Context& ctx, db::ReadSession& rs, int64_t after,
                                             const MessagesStat* hourly) const;
    // The same from the recent counts, which hold every count of this process (queued ones too);
    // nothing when the object's window is out of their reach.
    core::Result<std::optional<MessagesStatItem>> recentCounts(const core::Context& ctx, db::ReadSession& rs,
                                                               int64_t after, const MessagesStat* hourly) const;
    // Period 1's raw part: the sums of the object's raw rows stamped after `after`, by UTC day,
    // from the series when it is there and reaches back so far, else from rs's snapshot (never a
    // series loaded now). `hourly` as for rawCounts.
    core::Result<MessagesStat> rawPartByDay(const core::Context& ctx, db::ReadSession& rs, int64_t after,
                                            const MessagesStat* hourly) const;
    // Adds to `raw` the object's rows stamped before foldedBefore that no fold has counted (a
    // count committed after the fold of its hour), from rs's snapshot.
    core::Status addLateRows(const core::Context& ctx, db::ReadSession& rs, int64_t foldedBefore, MessagesStat& raw) const;
    core::Status loadSeries(const core::Context& ctx, db::ReadSession& rs, int64_t after, int64_t t) const;
    int64_t now() const;

    std::shared_ptr<const Env> env_;
    std::map<constants::TimePeriod, MessagesStat> populatedSet;
    std::optional<int64_t> windowAt_;
    int64_t minTimestamp = 0;
    std::optional<MessagesStat> hourlyAhead_;
    std::optional<MarksAhead> marksAhead_;
    // Set by populatePeriod for the one load of period 1 that takes the hourly rows ahead.
    std::optional<MarksAhead> marksTaken_;
};

}  // namespace vq::models::am
