#include "models/am/sender_email.h"

#include <fmt/format.h>

#include "models/am/socache.h"

namespace vq::models::am {

namespace log = instr::log;
using namespace constants;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;

namespace {

const std::string kSenderEmailExist = "SELECT s.id, s.account_id, s.domain_id, s.limits, " +
                                      whitelistedUntilSQL("sender_email", "s.sender_email") +
                                      " FROM so_sender_emails s WHERE s.sender_email = ? LIMIT 1";

// The three rows of a sender's chain, each looked up by its own name as the three exist reads
// do (an address keeps the domain and account it was first created under, so its own ids of
// them are not the ones the request names). Every row comes with a flag that it exists and the
// columns those reads scan, so that a row whose columns would fail their scan can be told
// apart and left to them.
const std::string kSenderChainExist =
    "SELECT s.rowid IS NOT NULL, s.id, s.account_id, s.domain_id, s.limits, " +
    whitelistedUntilSQL("sender_email", "s.sender_email") +
    ", d.rowid IS NOT NULL, d.id, d.account_id, d.limits, " + whitelistedUntilSQL("domain", "d.domain_name") +
    ", a.rowid IS NOT NULL, a.id, a.limits FROM (SELECT 1) "
    "LEFT JOIN so_sender_emails s ON s.sender_email = ?1 "
    "LEFT JOIN so_domains d ON d.domain_name = ?2 "
    "LEFT JOIN so_accounts a ON a.account_name = ?3 LIMIT 1";

std::string senderEmailName(const std::string& address, const std::string& domainName, const std::string& accountName) {
    if (!address.empty()) return address;
    return fmt::format("{}:{}:{}", accountName, domainDisplayName(accountName, domainName), kUnmanaged);
}

}  // namespace

SenderEmail::SenderEmail(std::shared_ptr<const Env> env, std::string address, std::string domainName,
                         std::string accountName, int64_t count)
    : edgeSenderObject(env, SoTypeSenderEmail, senderEmailName(address, domainName, accountName), count,
                       log::Instance().With({log::String("senderEmail", senderEmailName(address, domainName, accountName)),
                                             log::String("domain", domainDisplayName(accountName, domainName)),
                                             log::String("account", accountName)})),
      domain_(env, accountName, domainName) {}

SenderEmail::Chain SenderEmail::chain(senderObject* (&out)[kMaxChain]) {
    out[0] = this;
    out[1] = &domain_;
    out[2] = &domain_.account();
    return {out, 3};
}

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

void SenderEmail::putInCache(uint64_t epoch) const { env_->cache->putSenderEmail(*this, epoch); }

void SenderEmail::logLimitExceeded(const RateLimitResult& result, int64_t n) const {
    const Account& account = domain_.account();
    logger_.Warn("limit exceeded", {log::String("causeSo", std::string(String(result.Cause.SoType))),
                                    log::Int("senderLimit", Limits), log::Int("domainLimit", domain_.Limits),
                                    log::Int("accountLimit", account.Limits),
                                    log::Int("senderEmailMessages", GetHamMessages(PeriodLastHour)),
                                    log::Int("domainMessages", domain_.GetHamMessages(PeriodLastHour)),
                                    log::Int("accountMessages", account.GetHamMessages(PeriodLastHour)),
                                    log::Int("Count", n)});
}

Status SenderEmail::IncrementHamMessages(const core::Context& ctx) {
    VQ_TRY(Populate(ctx, PeriodNone));
    // The rows carry the clock's time so that the counts and the windows that read them agree.
    Counting c;
    c.hamRows = hamRows();
    return submit(ctx, std::move(c));
}

Status SenderEmail::IncrementSpamMessages(const core::Context& ctx) {
    VQ_TRY(Populate(ctx, PeriodNone));
    Counting c;
    c.remarks = {{Id, "failed to increment spam messages for sender email", SoTypeSenderEmail},
                 {domain_.Id, "failed to increment spam messages for domain", SoTypeDomain},
                 {domain_.account().Id, "failed to increment spam messages for account", SoTypeAccount}};
    c.spamCount = Count;
    c.at = now();
    return submit(ctx, std::move(c));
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

}  // namespace vq::models::am
