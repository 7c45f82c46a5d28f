/*
 * Resolves an account name to its so_accounts row, adding the row on first use. Lookup comes first
 * and writes happen only on a miss, so a known account costs one read.
 */
#include "models/am/account.h"

#include "instr/log/log.h"

namespace vq::models::am {

namespace log = instr::log;
using namespace constants;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;

namespace {
const char* const kAccountExist = "SELECT id, limits FROM so_accounts WHERE account_name = ?";
}  // namespace

Account::Account(std::shared_ptr<const Env> env, std::string name)
    : senderObject(std::move(env), SoTypeAccount, std::move(name)) {}

Result<bool> Account::exist(const core::Context& ctx) {
    db::ReadSession rs(env_->db);
    return exist(ctx, rs);
}

// An empty name fails before any query, which also keeps populate from inserting a nameless row. A
// missing row is a false result, not an error.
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
    // The insert was ignored, so the fresh UUID names no row; reading again picks up the stored id
    // and limits instead.
    if (!added) VQ_TRY(exist(ctx));
    return Ok();
}

Account Account::cacheCopy() const {
    Account a(env_, Name);
    a.copyIdentityFrom(*this);
    return a;
}

}  // namespace vq::models::am
