/*
 * Finds a domain's row by its display name, or inserts it, and keeps the owning account's object
 * beside it. Populating looks the row up, populates the account, and only for a missing row
 * inserts and looks again. Each successful lookup also passes the row's account id to the account
 * object.
 */
#include "models/am/domain.h"

#include <fmt/format.h>

namespace vq::models::am {

using namespace constants;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;

namespace {
const std::string kDomainExist = "SELECT d.id, d.account_id, d.limits, " + whitelistedUntilSQL("domain", "d.domain_name") +
                                 " FROM so_domains d WHERE d.domain_name = ? LIMIT 1";
}  // namespace

// Account "acme" with an empty domain gives "acme:UNMANAGED"; "example.com" is returned unchanged.
std::string domainDisplayName(const std::string& accountName, const std::string& domainName) {
    return domainName.empty() ? fmt::format("{}:{}", accountName, kUnmanaged) : domainName;
}

// The base is initialized before account_, so accountName is still intact here and is moved only
// afterwards.
Domain::Domain(std::shared_ptr<const Env> env, std::string accountName, std::string domainName)
    : senderObject(env, SoTypeDomain, domainDisplayName(accountName, domainName)),
      account_(env, std::move(accountName)) {}

Result<bool> Domain::exist(const core::Context& ctx) {
    db::ReadSession rs(env_->db);
    return exist(ctx, rs);
}

// Reads in the caller's session; a missing row returns false and leaves the ids untouched.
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
    // Must precede the insert, which stores account_.Id.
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

// Name is already the display name, so the constructor doesn't add the suffix again.
Domain Domain::cacheCopy() const {
    Domain d(env_, account_.Name, Name);
    d.copyIdentityFrom(*this);
    d.account_ = account_.cacheCopy();
    return d;
}

Domain NewDomain(std::shared_ptr<const Env> env, const std::string& accountName, const std::string& domainName) {
    return Domain(std::move(env), accountName, domainName);
}

}  // namespace vq::models::am
