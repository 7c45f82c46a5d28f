// Sender objects of the activity monitor (account, domain, sender e-mail, script) with their
// parent chains: construction, find-or-create of their rows, period statistics, counting and
// the rate-limit decision. An object belongs to the request that built it (or received it as a
// private copy from the sender-object cache) and is used by one thread; Env's parts are shared
// and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "activitymonitor/generated/api/v1/types.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "db/db.h"
#include "db/read_session.h"
#include "instr/log/log.h"
#include "models/am/aggregator/aggregator.h"
#include "models/am/constants/constants.h"
#include "models/am/messages_stat.h"
#include "models/am/counting_writer.h"
#include "models/am/recent_counts.h"
#include "models/am/serverlimits/serverlimits.h"
#include "models/am/socache.h"
#include "models/am/wbl.h"

namespace vq::models::am {

extern const core::Error ErrEmptyName;                 // "empty name"
extern const core::Error ErrEmptyAddress;              // "empty address"
extern const core::Error ErrEmptyAccountName;          // "empty account name"
extern const core::Error ErrEmptyAccountsMap;          // "empty accounts map"
extern const core::Error ErrEmptyRecipientCount;       // "empty recipient count"
extern const core::Error ErrUnknownSenderObjectType;   // "unknown sender object type"
extern const core::Error ErrSenderObjectDoesNotExist;  // "sender object does not exist"

// What sender objects reach the world through: the activity-monitor database, the clock, the
// server limits, the two caches, the recent raw counts (without them, every window is summed
// from the table) and the counting writer.
struct Env {
    db::Handles db;
    std::shared_ptr<core::Clock> clock;
    serverlimits::CachedServerLimits* limits = nullptr;
    SoCache* cache = nullptr;
    aggregator::AggregationCache* aggregations = nullptr;
    RecentCounts* recent = nullptr;
    // Where counts go; without one, each is committed before its verdict answers.
    CountingWriter* writer = nullptr;
};
// AMHandles, the system clock, CachedInstance, the process's two caches, its recent counts and
// its counting writer.
std::shared_ptr<const Env> DefaultEnv();

// The request context's MTA message id (the "MTA-ID" header, empty when the header is missing).
inline constexpr const char* mtaIDContextKey = "mta-id";
core::Context WithMTAID(const core::Context& parent, std::string mtaID);
// The value when one is present; an empty text counts as present.
std::optional<std::string> MTAIDFromContext(const core::Context& ctx);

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
};

// The base record of every kind.
class senderObject : public virtual BaseSenderObjectAPI {
public:
    senderObject(std::shared_ptr<const Env> env, constants::SoType type, std::string name);

    std::string Id;
    std::string Name;
    constants::SoType Type = constants::SoTypeUndefined;
    int64_t Limits = 0;  // effective: never -1 once read or created; 0 is no limit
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
    // Today's hourly rows, read together with those of the other objects of the chain; the
    // next load of period 1 takes them instead of reading its own.
    void setHourlyAhead(MessagesStat stat) { hourlyAhead_ = std::move(stat); }

    // Loads one period's counts (once per object; period 6 every time), in the caller's read
    // session when given.
    core::Status populateInfo(const core::Context& ctx, constants::TimePeriod p);
    core::Status populateInfo(const core::Context& ctx, constants::TimePeriod p, db::ReadSession& rs);

protected:
    // The same identity (id, name, type, limits, white-list flag) with no periods loaded.
    void copyIdentityFrom(const senderObject& o);
    // Inserts the row with a new id, ignoring a conflict; true when a row was added.
    core::Result<bool> insert(const core::Context& ctx, const std::string& sql, const std::vector<db::sql::Arg>& args);
    int64_t resolveLimit(int64_t stored) const;
    int64_t countOf(constants::TimePeriod p, bool spam) const;
    core::Result<MessagesStatItem> rawCounts(const core::Context& ctx, db::ReadSession& rs, int64_t after) const;
    std::optional<MessagesStatItem> recentCounts(const core::Context& ctx, db::ReadSession& rs, int64_t after) const;
    int64_t now() const;

    std::shared_ptr<const Env> env_;
    std::map<constants::TimePeriod, MessagesStat> populatedSet;
    int64_t minTimestamp = 0;
    std::optional<MessagesStat> hourlyAhead_;
};

class Account : public senderObject {
public:
    Account(std::shared_ptr<const Env> env, std::string name);
    core::Status populate(const core::Context& ctx);
    core::Result<bool> exist(const core::Context& ctx);
    core::Result<bool> exist(const core::Context& ctx, db::ReadSession& rs);
    Account cacheCopy() const;
};

class Domain : public senderObject {
public:
    Domain(std::shared_ptr<const Env> env, std::string accountName, std::string domainName);
    const BaseSenderObjectAPI* GetParent() const override { return &account_; }
    Account& account() { return account_; }
    const Account& account() const { return account_; }
    core::Status populate(const core::Context& ctx);
    core::Result<bool> exist(const core::Context& ctx);
    core::Result<bool> exist(const core::Context& ctx, db::ReadSession& rs);
    Domain cacheCopy() const;

private:
    Account account_;
};

class SenderEmail : public senderObject, public EdgeSenderObjectAPI {
public:
    SenderEmail(std::shared_ptr<const Env> env, std::string address, std::string domainName, std::string accountName,
                int64_t count);
    int64_t Count = 0;

    const BaseSenderObjectAPI* GetParent() const override { return &domain_; }
    Domain& domain() { return domain_; }
    const Domain& domain() const { return domain_; }

    core::Status Populate(const core::Context& ctx, constants::TimePeriod p) override;
    core::Result<RateLimitResult> RateLimited(const core::Context& ctx, constants::TimePeriod p) override;
    core::Status IncrementHamMessages(const core::Context& ctx) override;
    core::Status IncrementSpamMessages(const core::Context& ctx) override;
    core::Result<bool> exist(const core::Context& ctx);
    core::Result<bool> exist(const core::Context& ctx, db::ReadSession& rs);
    // The rows of the address, its domain and its account in one statement; sets the three
    // objects only when all three exist, as the three exist calls in turn would.
    core::Result<bool> existAll(const core::Context& ctx, db::ReadSession& rs);
    // A private copy for or from the cache: identity only, Count 0.
    std::unique_ptr<SenderEmail> cacheCopy() const;
    void ShareReads(db::ReadSession* rs) override { shared_ = rs; }

private:
    // The rows of the object and its parents, created where missing.
    core::Status findOrCreate(const core::Context& ctx);
    db::ReadSession* shared_ = nullptr;

    Domain domain_;
    instr::log::Logger logger_;
};

class Script : public senderObject, public EdgeSenderObjectAPI {
public:
    Script(std::shared_ptr<const Env> env, std::string scriptName, std::string accountName, int64_t count);
    int64_t Count = 0;

    const BaseSenderObjectAPI* GetParent() const override { return &account_; }
    Account& account() { return account_; }
    const Account& account() const { return account_; }

    core::Status Populate(const core::Context& ctx, constants::TimePeriod p) override;
    core::Result<RateLimitResult> RateLimited(const core::Context& ctx, constants::TimePeriod p) override;
    core::Status IncrementHamMessages(const core::Context& ctx) override;
    core::Status IncrementSpamMessages(const core::Context& ctx) override;
    core::Result<bool> exist(const core::Context& ctx);
    // The script's row and its account's in one statement; sets both only when both exist.
    core::Result<bool> existAll(const core::Context& ctx, db::ReadSession& rs);
    std::unique_ptr<Script> cacheCopy() const;
    void ShareReads(db::ReadSession* rs) override { shared_ = rs; }

private:
    Account account_;
    instr::log::Logger logger_;
    db::ReadSession* shared_ = nullptr;
};

Domain NewDomain(std::shared_ptr<const Env> env, const std::string& accountName, const std::string& domainName);
// A cached copy for the address when there is one for this account, else a new object.
std::unique_ptr<SenderEmail> NewSenderEmail(std::shared_ptr<const Env> env, const std::string& address,
                                            const std::string& domainName, const std::string& accountName,
                                            int64_t count);
std::unique_ptr<Script> NewScript(std::shared_ptr<const Env> env, const std::string& scriptName,
                                  const std::string& accountName, int64_t count);

// The object of a type word and id, for a limit update; its name is read from its table. When
// that read fails the object is still returned, and its UpdateLimit gives the read's error and
// changes nothing.
core::Result<std::unique_ptr<LimitUpdater>> NewTypedSenderObject(std::shared_ptr<const Env> env,
                                                                 const std::string& soType, const std::string& id);

// The edge objects of a verdict request; none for no request.
core::Result<std::vector<std::unique_ptr<EdgeSenderObjectAPI>>> TransformRateSoReq(
    std::shared_ptr<const Env> env, const activitymonitor::generated::api::v1::TessarinReq* req);

}  // namespace vq::models::am
