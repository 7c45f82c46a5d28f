#include "models/am/sender_object.h"

#include <fmt/format.h>

#include "db/sql/errors.h"
#include "models/repo/email/repo.h"

namespace vq::models::am {

namespace log = instr::log;
using namespace constants;
using core::Error;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;
namespace v1 = activitymonitor::generated::api::v1;

const Error ErrEmptyName = Error::Fixed("empty name");
const Error ErrEmptyAddress = Error::Fixed("empty address");
const Error ErrEmptyAccountName = Error::Fixed("empty account name");
const Error ErrEmptyAccountsMap = Error::Fixed("empty accounts map");
const Error ErrEmptyRecipientCount = Error::Fixed("empty recipient count");
const Error ErrUnknownSenderObjectType = Error::Fixed("unknown sender object type");
const Error ErrSenderObjectDoesNotExist = Error::Fixed("sender object does not exist");

namespace {

constexpr const char* kUnmanaged = "UNMANAGED";

std::string newUUID() { return repo::email::NewUUIDText(); }

const char* const kAccountExist = "SELECT id, limits FROM so_accounts WHERE account_name = ?";
// The latest end of the object's sender-side white-listing, 0 when it has none; the legacy
// no-expiry value counts as no expiry.
std::string whitelistedUntil(const char* type, const char* nameColumn) {
    return fmt::format(
        "COALESCE((SELECT MAX(CASE WHEN w.expiration_date = {} THEN {} ELSE w.expiration_date END) "
        "FROM so_white_black_list w WHERE w.so_name = {} AND w.list_type = 1 AND w.so_type = '{}' "
        "AND w.who = 'sender'), 0)",
        kLegacyNoExpiryUnix, kNoExpiryUnix, nameColumn, type);
}
const std::string kDomainExist = "SELECT d.id, d.account_id, d.limits, " + whitelistedUntil("domain", "d.domain_name") +
                                 " FROM so_domains d WHERE d.domain_name = ? LIMIT 1";
const std::string kSenderEmailExist = "SELECT s.id, s.account_id, s.domain_id, s.limits, " +
                                      whitelistedUntil("sender_email", "s.sender_email") +
                                      " FROM so_sender_emails s WHERE s.sender_email = ? LIMIT 1";
const char* const kScriptExist =
    "SELECT s.id, s.account_id, s.limits FROM so_scripts s JOIN so_accounts a ON a.id = s.account_id "
    "WHERE s.script_name = ? AND a.account_name = ?";

// The three rows of a sender's chain, each looked up by its own name as the three exist reads
// do (an address keeps the domain and account it was first created under, so its own ids of
// them are not the ones the request names). Every row comes with a flag that it exists and the
// columns those reads scan, so that a row whose columns would fail their scan can be told
// apart and left to them.
const std::string kSenderChainExist =
    "SELECT s.rowid IS NOT NULL, s.id, s.account_id, s.domain_id, s.limits, " +
    whitelistedUntil("sender_email", "s.sender_email") +
    ", d.rowid IS NOT NULL, d.id, d.account_id, d.limits, " + whitelistedUntil("domain", "d.domain_name") +
    ", a.rowid IS NOT NULL, a.id, a.limits FROM (SELECT 1) "
    "LEFT JOIN so_sender_emails s ON s.sender_email = ?1 "
    "LEFT JOIN so_domains d ON d.domain_name = ?2 "
    "LEFT JOIN so_accounts a ON a.account_name = ?3 LIMIT 1";
// A script's row and its account's, as kScriptExist and kAccountExist read them.
const char* const kScriptChainExist =
    "SELECT s.rowid IS NOT NULL, s.id, s.account_id, s.limits, a.rowid IS NOT NULL, a.id, a.limits "
    "FROM (SELECT 1) LEFT JOIN so_accounts a ON a.account_name = ?2 "
    "LEFT JOIN so_scripts s ON s.script_name = ?1 AND s.account_id = a.id LIMIT 1";

// Today's hourly rows of a chain's objects in one statement, handed to each object for its
// load of period 1. When the statement fails nothing is handed over, and each object reads
// its own and reports its own failure.
void readHourlyAhead(const core::Context& ctx, db::ReadSession& rs, const Env& env,
                     std::initializer_list<senderObject*> chain) {
    std::vector<std::pair<std::string, SoType>> objects;
    for (auto* so : chain)
        if (so->needsHourly()) objects.emplace_back(so->Id, so->Type);
    if (objects.size() < 2) return;
    auto stats = aggregator::GetHourlyAggregationStatsForSenderObjects(ctx, rs, *env.clock, objects);
    if (!stats) return;
    size_t i = 0;
    for (auto* so : chain)
        if (so->needsHourly()) so->setHourlyAhead(std::move((*stats)[i++]));
}

// "found" as a value: no row is no error.
Result<bool> found(Status st) {
    if (st) return true;
    if (core::Is(st.error(), db::sql::ErrNoRows)) return false;
    return Fail(st.error());
}

}  // namespace

std::shared_ptr<const Env> DefaultEnv() {
    static const std::shared_ptr<const Env> env = std::make_shared<const Env>(
        Env{db::AMHandles(), core::SystemClock(), &serverlimits::CachedInstance(), &ProcessSoCache(),
            &aggregator::ProcessAggregationCache(), &ProcessRecentCounts(), &ProcessCountingWriter()});
    return env;
}

core::Context WithMTAID(const core::Context& parent, std::string mtaID) {
    return core::Context::WithValue(parent, mtaIDContextKey, std::move(mtaID));
}

std::optional<std::string> MTAIDFromContext(const core::Context& ctx) {
    if (const auto* v = ctx.ValueAs<std::string>(mtaIDContextKey)) return *v;
    return std::nullopt;
}

// --- the base record ---

senderObject::senderObject(std::shared_ptr<const Env> env, SoType type, std::string name)
    : Name(std::move(name)), Type(type), env_(std::move(env)) {}

void senderObject::copyIdentityFrom(const senderObject& o) {
    Id = o.Id;
    Name = o.Name;
    Type = o.Type;
    Limits = o.Limits;
    Whitelisted = o.Whitelisted;
    WhitelistedUntil = o.WhitelistedUntil;
}

void senderObject::takeRow(std::string id, int64_t storedLimits, std::optional<int64_t> whitelistedUntil) {
    Id = std::move(id);
    Limits = resolveLimit(storedLimits);
    if (whitelistedUntil) {
        Whitelisted = *whitelistedUntil != 0;
        WhitelistedUntil = *whitelistedUntil;
    }
}

bool senderObject::needsHourly() const {
    return !populatedSet.contains(PeriodAllTheTime) && !populatedSet.contains(PeriodHourlyToday);
}

Status senderObject::populatePeriod(const core::Context& ctx, TimePeriod p, db::ReadSession& rs) {
    if (p == PeriodAllTheTime && hourlyAhead_) {
        // Taken in place of the hourly read, which period 1 makes after the daily one: when the
        // daily read fails, nothing of period 1 is stored, as when it read for itself.
        bool taken = needsHourly();
        if (taken) populatedSet[PeriodHourlyToday] = std::move(*hourlyAhead_);
        hourlyAhead_.reset();
        auto st = populateInfo(ctx, p, rs);
        if (!st && taken && !populatedSet.contains(PeriodDaily)) populatedSet.erase(PeriodHourlyToday);
        return st;
    }
    if (p == PeriodMinTimestamp) {
        if (auto daily = populatedSet.find(PeriodDaily); daily != populatedSet.end()) {
            // Keyed by each row's day as the same unix seconds; a std::map, so the first is the least.
            const auto& days = daily->second.PeriodStats;
            minTimestamp = days.empty() ? 0 : days.begin()->first;
            return Ok();
        }
    }
    return populateInfo(ctx, p, rs);
}

int64_t senderObject::resolveLimit(int64_t stored) const {
    return stored == -1 ? env_->limits->GetServerLimitForSO(Type) : stored;
}

int64_t senderObject::now() const { return aggregator::UnixNow(*env_->clock); }

Result<bool> senderObject::insert(const core::Context& ctx, const std::string& sql,
                                  const std::vector<db::sql::Arg>& args) {
    auto wr = VQ_TRY(env_->db.write());
    auto tx = VQ_TRY(wr->Begin(ctx));
    auto r = VQ_TRY(tx.Exec(ctx, sql, args));
    VQ_TRY(tx.Commit());
    Limits = env_->limits->GetServerLimitForSO(Type);
    return r.RowsAffected() > 0;
}

Status senderObject::UpdateLimit(const core::Context& ctx, int64_t limit) {
    auto logger = log::Instance().With({log::String("method", "UpdateLimit")});
    if (logger.Enabled(log::Level::Debug))
        logger.Debug("running UpdateLimit for so",
                     {log::String("so", fmt::format("&am.senderObject{{Id:{}, Name:{}, Type:{}, Limits:{}}}",
                                                    core::Quote(Id), core::Quote(Name), static_cast<uint32_t>(Type),
                                                    Limits))});
    if (!Supported(Type)) return Fail(ErrUnknownSenderObjectType);
    env_->cache->dropSenderObjectByName(Name, Type);
    std::string table(ObjectTable(Type));
    auto wr = VQ_TRY(env_->db.write());
    auto tx = VQ_TRY(wr->Begin(ctx));
    int64_t previous = 0;
    if (auto st = tx.QueryRow(ctx, fmt::format("SELECT limits FROM {} WHERE id = ?", table), Id).Scan(previous); !st) {
        logger.Error("failed to get previous limit", {log::Err(st.error())});
        if (core::Is(st.error(), db::sql::ErrNoRows)) return Fail(ErrSenderObjectDoesNotExist);
        return Fail(st.error());
    }
    int64_t stored = limit == env_->limits->GetServerLimitForSO(Type) ? -1 : limit;
    VQ_TRY(tx.Exec(ctx, fmt::format("UPDATE {} SET limits = ? WHERE id = ?", table), stored, Id));
    if (previous < stored) {
        if (auto r = tx.Exec(ctx, "DELETE FROM so_rate_limited WHERE so_id = ?", Id); !r)
            logger.Error("failed to delete from so_rate_limited table", {log::Err(r.error())});
    }
    VQ_TRY(tx.Commit());
    // A verdict that read the old limit between the first drop and the commit may have cached
    // it; drop again now that the new value is visible.
    env_->cache->dropSenderObjectByName(Name, Type);
    logger.Debug("limit has been updated", {log::String("soType", std::string(String(Type))), log::Int("value", stored)});
    return Ok();
}

// --- account ---

Account::Account(std::shared_ptr<const Env> env, std::string name)
    : senderObject(std::move(env), SoTypeAccount, std::move(name)) {}

Result<bool> Account::exist(const core::Context& ctx) {
    db::ReadSession rs(env_->db);
    return exist(ctx, rs);
}

Result<bool> Account::exist(const core::Context& ctx, db::ReadSession& rs) {
    if (Name.empty()) return Fail(ErrEmptyName);
    auto rd = VQ_TRY(rs.Tx(ctx));
    std::string id;
    int64_t limits = 0;
    bool ok = VQ_TRY(found(rd->QueryRow(ctx, kAccountExist, Name).Scan(id, limits)));
    if (ok) takeRow(std::move(id), limits);
    return ok;
}

Status Account::populate(const core::Context& ctx) {
    if (VQ_TRY(exist(ctx))) return Ok();
    if (auto l = log::Instance(); l.Enabled(log::Level::Debug)) l.Debug("creating so account", {log::String("accountName", Name)});
    Id = newUUID();
    bool added = VQ_TRY(insert(ctx, "INSERT OR IGNORE INTO so_accounts (id, account_name) VALUES (?, ?)", {Id, Name}));
    if (!added) VQ_TRY(exist(ctx));
    return Ok();
}

Account Account::cacheCopy() const {
    Account a(env_, Name);
    a.copyIdentityFrom(*this);
    return a;
}

// --- domain ---

std::string domainDisplayName(const std::string& accountName, const std::string& domainName) {
    return domainName.empty() ? fmt::format("{}:{}", accountName, kUnmanaged) : domainName;
}

Domain::Domain(std::shared_ptr<const Env> env, std::string accountName, std::string domainName)
    : senderObject(env, SoTypeDomain, domainDisplayName(accountName, domainName)),
      account_(env, std::move(accountName)) {}

Result<bool> Domain::exist(const core::Context& ctx) {
    db::ReadSession rs(env_->db);
    return exist(ctx, rs);
}

Result<bool> Domain::exist(const core::Context& ctx, db::ReadSession& rs) {
    if (Name.empty()) return Fail(ErrEmptyName);
    auto rd = VQ_TRY(rs.Tx(ctx));
    std::string id, accountID;
    int64_t limits = 0, until = 0;
    bool ok = VQ_TRY(found(rd->QueryRow(ctx, kDomainExist, Name).Scan(id, accountID, limits, until)));
    if (ok) {
        takeRow(std::move(id), limits, until);
        account_.Id = accountID;
    }
    return ok;
}

Status Domain::populate(const core::Context& ctx) {
    bool ok = VQ_TRY(exist(ctx));
    VQ_TRY(account_.populate(ctx));
    if (ok) return Ok();
    Id = newUUID();
    VQ_TRY(insert(ctx, "INSERT OR IGNORE INTO so_domains (id, account_id, domain_name) VALUES (?, ?, ?)",
                  {Id, account_.Id, Name}));
    // Listed before its first message: read the row back (ours or a racing creator's) for the
    // white-list flag too, so that the listing counts from this message on.
    if (!VQ_TRY(exist(ctx))) return Fail(ErrSenderObjectDoesNotExist);
    return Ok();
}

Domain Domain::cacheCopy() const {
    Domain d(env_, account_.Name, Name);
    d.copyIdentityFrom(*this);
    d.account_ = account_.cacheCopy();
    return d;
}

Domain NewDomain(std::shared_ptr<const Env> env, const std::string& accountName, const std::string& domainName) {
    return Domain(std::move(env), accountName, domainName);
}

// --- sender e-mail ---

SenderEmail::SenderEmail(std::shared_ptr<const Env> env, std::string address, std::string domainName,
                         std::string accountName, int64_t count)
    : senderObject(env, SoTypeSenderEmail,
                   address.empty()
                       ? fmt::format("{}:{}:{}", accountName, domainDisplayName(accountName, domainName), kUnmanaged)
                       : address),
      Count(count),
      domain_(env, accountName, domainName),
      logger_(log::Instance().With({log::String("senderEmail", Name), log::String("domain", domain_.Name),
                                    log::String("account", accountName)})) {}

Result<bool> SenderEmail::exist(const core::Context& ctx) {
    db::ReadSession rs(env_->db);
    return exist(ctx, rs);
}

Result<bool> SenderEmail::exist(const core::Context& ctx, db::ReadSession& rs) {
    if (Name.empty()) return Fail(ErrEmptyAddress);
    auto rd = VQ_TRY(rs.Tx(ctx));
    std::string id, accountID, domainID;
    int64_t limits = 0, until = 0;
    bool ok =
        VQ_TRY(found(rd->QueryRow(ctx, kSenderEmailExist, Name).Scan(id, accountID, domainID, limits, until)));
    if (ok) {
        takeRow(std::move(id), limits, until);
        domain_.account().Id = accountID;
        domain_.Id = domainID;
    }
    return ok;
}

Result<bool> SenderEmail::existAll(const core::Context& ctx, db::ReadSession& rs) {
    if (Name.empty()) return Fail(ErrEmptyAddress);
    Account& account = domain_.account();
    // Left to the reads one by one, which give these their errors.
    if (domain_.Name.empty() || account.Name.empty()) return false;
    auto rd = VQ_TRY(rs.Tx(ctx));
    bool se = false, dm = false, ac = false;
    std::optional<std::string> seID, seAccountID, seDomainID, dmID, dmAccountID, acID;
    std::optional<int64_t> seLimits, dmLimits, acLimits;
    int64_t seUntil = 0, dmUntil = 0;
    VQ_TRY(rd->QueryRow(ctx, kSenderChainExist, Name, domain_.Name, account.Name)
               .Scan(se, seID, seAccountID, seDomainID, seLimits, seUntil, dm, dmID, dmAccountID, dmLimits, dmUntil,
                     ac, acID, acLimits));
    if (!se || !dm || !ac) return false;
    // A stored NULL fails the scans of the reads one by one; they run again and say so.
    if (!seID || !seAccountID || !seDomainID || !seLimits || !dmID || !dmAccountID || !dmLimits || !acID || !acLimits)
        return false;
    takeRow(std::move(*seID), *seLimits, seUntil);
    domain_.takeRow(std::move(*dmID), *dmLimits, dmUntil);
    account.takeRow(std::move(*acID), *acLimits);
    return true;
}

Status SenderEmail::Populate(const core::Context& ctx, TimePeriod p) {
    db::ReadSession own(env_->db);
    db::ReadSession& rs = shared_ ? *shared_ : own;
    if (!IsPopulated()) {
        uint64_t epoch = env_->cache->Epoch();
        // Nearly every sender is known: its three rows come in one statement, and only a
        // sender with a missing row takes the find-or-create below (which reads them again).
        if (!VQ_TRY(existAll(ctx, rs))) {
            // Find-or-create reads and writes on connections of its own: the session gives its
            // connection back first, and the counts are read in a snapshot begun after the
            // rows this call has created.
            rs.End();
            VQ_TRY(findOrCreate(ctx));
        }
        env_->cache->putSenderEmail(*this, epoch);
    }
    // The three objects' counts in one snapshot.
    if (p == PeriodAllTheTime) readHourlyAhead(ctx, rs, *env_, {this, &domain_, &domain_.account()});
    VQ_TRY(populatePeriod(ctx, p, rs));
    VQ_TRY(domain_.populatePeriod(ctx, p, rs));
    return domain_.account().populatePeriod(ctx, p, rs);
}

Status SenderEmail::findOrCreate(const core::Context& ctx) {
    bool ok = VQ_TRY(exist(ctx));
    VQ_TRY(domain_.populate(ctx));
    if (ok) return Ok();
    log::Instance().Debug("create so sender email");
    Id = newUUID();
    VQ_TRY(insert(ctx, "INSERT OR IGNORE INTO so_sender_emails (id, account_id, domain_id, sender_email) VALUES (?, ?, ?, ?)",
                  {Id, domain_.account().Id, domain_.Id, Name}));
    // Read back for the white-list flag as well, as for a domain.
    if (!VQ_TRY(exist(ctx))) return Fail(ErrSenderObjectDoesNotExist);
    return Ok();
}

std::unique_ptr<SenderEmail> SenderEmail::cacheCopy() const {
    auto c = std::make_unique<SenderEmail>(env_, Name, domain_.Name, domain_.account().Name, 0);
    c->copyIdentityFrom(*this);
    c->domain_ = domain_.cacheCopy();
    c->logger_ = logger_;
    return c;
}

std::unique_ptr<SenderEmail> NewSenderEmail(std::shared_ptr<const Env> env, const std::string& address,
                                            const std::string& domainName, const std::string& accountName,
                                            int64_t count) {
    if (!address.empty()) {
        // A row keeps the account it was first created under; a copy cached for another
        // account's request is not this request's object.
        if (auto hit = env->cache->getSenderEmail(address); hit && hit->domain().account().Name == accountName) {
            hit->Count = count;
            return hit;
        }
    }
    return std::make_unique<SenderEmail>(std::move(env), address, domainName, accountName, count);
}

// --- script ---

Script::Script(std::shared_ptr<const Env> env, std::string scriptName, std::string accountName, int64_t count)
    : senderObject(env, SoTypeScript, std::move(scriptName)),
      Count(count),
      account_(env, std::move(accountName)),
      logger_(log::Instance().With({log::String("scriptName", Name)})) {}

Result<bool> Script::exist(const core::Context& ctx) {
    if (Name.empty()) return Fail(ErrEmptyAddress);
    auto rd = VQ_TRY(env_->db.read());
    std::string id, accountID;
    int64_t limits = 0;
    bool ok = VQ_TRY(found(rd->QueryRow(ctx, kScriptExist, Name, account_.Name).Scan(id, accountID, limits)));
    if (ok) {
        takeRow(std::move(id), limits);
        account_.Id = accountID;
    }
    return ok;
}

Result<bool> Script::existAll(const core::Context& ctx, db::ReadSession& rs) {
    if (Name.empty()) return Fail(ErrEmptyAddress);
    if (account_.Name.empty()) return false;  // the account's own read gives the error
    auto rd = VQ_TRY(rs.Tx(ctx));
    bool sc = false, ac = false;
    std::optional<std::string> scID, scAccountID, acID;
    std::optional<int64_t> scLimits, acLimits;
    VQ_TRY(rd->QueryRow(ctx, kScriptChainExist, Name, account_.Name)
               .Scan(sc, scID, scAccountID, scLimits, ac, acID, acLimits));
    if (!sc || !ac || !scID || !scAccountID || !scLimits || !acID || !acLimits) return false;
    takeRow(std::move(*scID), *scLimits);
    account_.takeRow(std::move(*acID), *acLimits);
    return true;
}

Status Script::Populate(const core::Context& ctx, TimePeriod p) {
    db::ReadSession own(env_->db);
    db::ReadSession& rs = shared_ ? *shared_ : own;
    if (!IsPopulated()) {
        uint64_t epoch = env_->cache->Epoch();
        if (!VQ_TRY(existAll(ctx, rs))) {
            rs.End();  // as for a sender e-mail
            bool ok = VQ_TRY(exist(ctx));
            VQ_TRY(account_.populate(ctx));
            if (!ok) {
                Id = newUUID();
                bool added = VQ_TRY(insert(
                    ctx, "INSERT OR IGNORE INTO so_scripts (id, account_id, script_name) VALUES (?, ?, ?)",
                    {Id, account_.Id, Name}));
                if (!added) VQ_TRY(exist(ctx));
            }
        }
        env_->cache->putScript(*this, epoch);
    }
    if (p == PeriodAllTheTime) readHourlyAhead(ctx, rs, *env_, {&account_, this});
    VQ_TRY(account_.populatePeriod(ctx, p, rs));
    return populatePeriod(ctx, p, rs);
}

std::unique_ptr<Script> Script::cacheCopy() const {
    auto c = std::make_unique<Script>(env_, Name, account_.Name, 0);
    c->copyIdentityFrom(*this);
    c->account_ = account_.cacheCopy();
    c->logger_ = logger_;
    return c;
}

std::unique_ptr<Script> NewScript(std::shared_ptr<const Env> env, const std::string& scriptName,
                                  const std::string& accountName, int64_t count) {
    if (auto hit = env->cache->getScript(scriptName, accountName)) {
        hit->Count = count;
        return hit;
    }
    return std::make_unique<Script>(std::move(env), scriptName, accountName, count);
}

// --- by id, and from a request ---

namespace {

// An object known by id whose name could not be read. The cache is emptied by name, so an
// update without it would leave the old limit cached while reporting success.
class unnamedSenderObject : public senderObject {
public:
    unnamedSenderObject(std::shared_ptr<const Env> env, SoType type, Error nameErr)
        : senderObject(std::move(env), type, ""), nameErr_(std::move(nameErr)) {}
    Status UpdateLimit(const core::Context&, int64_t) override { return Fail(nameErr_); }

private:
    Error nameErr_;
};

}  // namespace

Result<std::unique_ptr<LimitUpdater>> NewTypedSenderObject(std::shared_ptr<const Env> env, const std::string& soType,
                                                           const std::string& id) {
    SoType t = soTypeByName(soType);
    if (t == SoTypeUndefined) return Fail(ErrUnknownSenderObjectType);
    auto unnamed = [&](Error err) {
        auto so = std::make_unique<unnamedSenderObject>(env, t, std::move(err));
        so->Id = id;
        return std::unique_ptr<LimitUpdater>(std::move(so));
    };
    auto rd = env->db.read();
    if (!rd) return unnamed(rd.error());
    std::string sql = fmt::format("SELECT {} FROM {} WHERE id = ?", NameColumn(t), ObjectTable(t));
    std::optional<std::string> name;
    auto st = (*rd)->QueryRow(core::Context::Background(), sql, id).Scan(name);
    if (!st && core::Is(st.error(), db::sql::ErrNoRows)) return Fail(ErrSenderObjectDoesNotExist);
    if (!st) return unnamed(st.error());
    auto so = std::make_unique<senderObject>(env, t, name.value_or(""));
    so->Id = id;
    return std::unique_ptr<LimitUpdater>(std::move(so));
}

Result<std::vector<std::unique_ptr<EdgeSenderObjectAPI>>> TransformRateSoReq(std::shared_ptr<const Env> env,
                                                                             const v1::TessarinReq* req) {
    std::vector<std::unique_ptr<EdgeSenderObjectAPI>> out;
    if (!req) return out;
    if (req->Accounts.empty()) return Fail(ErrEmptyAccountsMap);
    if (req->RcptCount <= 0) return Fail(ErrEmptyRecipientCount);
    if (req->Forwarded) {
        for (const auto& acc : req->Accounts) {
            if (acc.Name.empty()) return Fail(ErrEmptyAccountName);
            for (const auto& info : acc.SenderInfo)
                out.push_back(NewSenderEmail(env, info.MailFrom.value_or(""), info.DomainName.value_or(""), acc.Name,
                                             req->RcptCount));
            if (acc.SenderInfo.empty()) out.push_back(NewSenderEmail(env, "", "", acc.Name, req->RcptCount));
        }
        return out;
    }
    if (req->Accounts.size() > 1)
        return Fail(fmt::format("{} is wrong accounts list size for the sender email payload", req->Accounts.size()));
    const auto& acc = req->Accounts.front();
    if (req->ScriptName && !req->ScriptName->empty()) {
        out.push_back(NewScript(env, *req->ScriptName, acc.Name, req->RcptCount));
        return out;
    }
    if (acc.SenderInfo.size() > 1)
        return Fail(fmt::format("{} is a wrong sender info map size for the sender email payload", acc.SenderInfo.size()));
    std::string domain = acc.SenderInfo.empty() ? "" : acc.SenderInfo.front().DomainName.value_or("");
    if (acc.Name.empty()) return Fail(ErrEmptyAccountName);
    out.push_back(NewSenderEmail(env, req->AuthName.value_or(""), domain, acc.Name, req->RcptCount));
    return out;
}

}  // namespace vq::models::am
