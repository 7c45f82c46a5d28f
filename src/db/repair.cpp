// The repair of quarantine databases older than the merged first migration: their tables
// predate the changes of the old migrations 0025 to 0028, so 0031 or 0032 fails on them. The
// repair applies those changes where they are missing and records version 31.
#include <fmt/format.h>

#include "core/gofmt.h"
#include "db/migrate.h"
#include "instr/log/log.h"

namespace vq::db {

using core::Context;
using core::Error;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;
namespace log = instr::log;

namespace {

// One step of a repair list. The check runs in the repair's transaction right before its own
// statement, so it sees what the earlier steps changed.
struct CheckedQuery {
    std::string query;
    // Whether the statement is needed; none means always.
    std::function<Result<bool>(const Context&, sql::Tx&)> check;
};

// For steps that add a column: needed while the column is missing. The names are captured by value
// because the check runs after this function has returned. A failed lookup is passed on as an
// error and not taken for a missing column.
std::function<Result<bool>(const Context&, sql::Tx&)> hasNot(std::string table, std::string column) {
    return [table, column](const Context& ctx, sql::Tx& tx) -> Result<bool> {
        return !VQ_TRY(tableHasColumn(ctx, tx, table, column));
    };
}
// For the step that renames a column: needed only while the old name is still there.
std::function<Result<bool>(const Context&, sql::Tx&)> has(std::string table, std::string column) {
    return [table, column](const Context& ctx, sql::Tx& tx) { return tableHasColumn(ctx, tx, table, column); };
}

// Runs the steps in order. A step that is not needed is logged and skipped, and the list goes on;
// the first failing check or statement ends it. Nothing is undone here: the caller gives up its
// transaction without a commit.
Status runChecked(const Context& ctx, sql::Tx& tx, const char* method, const std::vector<CheckedQuery>& qs) {
    for (const auto& q : qs) {
        if (q.check) {
            auto need = q.check(ctx, tx);
            if (!need)
                return Fail(core::Wrapf(need.error(), "{} failed to check apply {}", method, q.query));
            if (!*need) {
                log::Instance().Info("skipping query", {log::String("method", method), log::String("query", q.query)});
                continue;
            }
        }
        if (auto r = tx.Exec(ctx, q.query); !r)
            return Fail(core::Wrapf(r.error(), "{} failed on query {}", method, q.query));
    }
    return Ok();
}

Status quarantineApply0025(const Context& ctx, sql::Tx& tx) {
    auto r = tx.Exec(ctx,
                     "CREATE TABLE IF NOT EXISTS script_info (email_id VARCHAR(255) PRIMARY KEY, script_header VARCHAR(255), "
                     "script_domain VARCHAR(255), script_path VARCHAR(255), "
                     "FOREIGN KEY (email_id) REFERENCES eh(email_id) ON DELETE CASCADE);");
    if (!r) return Fail(Error::Wrap(r.error(), "quarantineApply0025 failed"));
    return Ok();
}

// The order matters: the UPDATE has no check and needs the direction column that the first step
// adds. A database that has used_bytes_out already skips the rename, which would fail there
// because used_bytes no longer exists.
Status quarantineApply0026(const Context& ctx, sql::Tx& tx) {
    return runChecked(
        ctx, tx, "quarantineApply0026",
        {
            {"ALTER TABLE eh ADD COLUMN direction INTEGER NOT NULL DEFAULT 0 CHECK (direction >= 0 AND direction <= 2);",
             hasNot("eh", "direction")},
            // Mail of that time was outgoing; rows that already say otherwise keep their value.
            {"UPDATE eh SET direction = 1 WHERE direction = 0;", nullptr},
            {"ALTER TABLE al RENAME COLUMN used_bytes TO used_bytes_out;", has("al", "used_bytes")},
            {"ALTER TABLE al ADD COLUMN used_bytes_in INTEGER NOT NULL DEFAULT 0;", hasNot("al", "used_bytes_in")},
        });
}

Status quarantineApply0027(const Context& ctx, sql::Tx& tx) {
    auto r = tx.Exec(ctx,
                     "CREATE TABLE IF NOT EXISTS incoming_statistics (id SERIAL PRIMARY KEY, "
                     "account_name VARCHAR(255) NOT NULL, domain_name VARCHAR(255) NOT NULL, reject INT NOT NULL, "
                     "no_action INT NOT NULL, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);");
    if (!r) return Fail(Error::Wrap(r.error(), "quarantineApply0027 failed"));
    return Ok();
}

// SQLite cannot change a CHECK constraint in place, so the settings table is rebuilt to admit
// 'incoming_filtration_enabled': create, copy, drop, rename. These steps run even if the table
// admits it already. The last INSERT relies on the UNIQUE setting column: an existing row keeps
// its value, and only a missing one is added with 0.
Status quarantineApply0028(const Context& ctx, sql::Tx& tx) {
    return runChecked(
        ctx, tx, "quarantineApply0028",
        {
            {"ALTER TABLE al ADD COLUMN incoming_filtration_enabled INTEGER NOT NULL DEFAULT -1;",
             hasNot("al", "incoming_filtration_enabled")},
            {"CREATE TABLE account_default_settings_new (setting VARCHAR(255) CHECK(setting IN ('limit_bytes', "
             "'releases_limit', 'incoming_filtration_enabled')) UNIQUE NOT NULL, int_value INTEGER NOT NULL, "
             "timestamp TIMESTAMP DEFAULT (strftime('%s', 'now')));",
             nullptr},
            {"INSERT INTO account_default_settings_new (setting, int_value, timestamp) "
             "SELECT setting, int_value, timestamp FROM account_default_settings;",
             nullptr},
            {"DROP TABLE account_default_settings;", nullptr},
            {"ALTER TABLE account_default_settings_new RENAME TO account_default_settings;", nullptr},
            {"INSERT OR IGNORE INTO account_default_settings (setting, int_value) VALUES ('incoming_filtration_enabled', 0);",
             nullptr},
        });
}

// Writes to the quarantine set's version table, in the transaction of the schema changes, so that
// the version is never recorded without them.
Status gooseApplyVersion(const Context& ctx, sql::Tx& tx, int64_t version) {
    auto r = tx.Exec(ctx, "INSERT INTO goose_db_version (version_id, is_applied) VALUES (?, 1)", version);
    if (!r) return Fail(core::Wrapf(r.error(), "failed to apply {} version", version));
    return Ok();
}

}  // namespace

Result<bool> tableHasColumn(const Context& ctx, sql::Tx& tx, std::string_view table, std::string_view column) {
    std::string q = fmt::format("select name from pragma_table_info('{}') where name = '{}';", table, column);
    std::string name;
    auto st = tx.QueryRow(ctx, q).Scan(name);
    if (st) return true;
    if (st.error().Is(sql::ErrNoRows)) return false;
    return Fail(core::Wrapf(st.error(), "query {} failed", core::Quote(q)));
}

Status fix0031and0032QuarantineMigration(const Context& ctx, sql::DB& handle) {
    // Like the migrations, the repair rebuilds a table and runs with foreign keys off.
    auto conn = handle.Connect(ctx);
    if (!conn) return Fail(Error::Wrap(conn.error(), "unable to start tx"));
    if (auto r = conn->Exec(ctx, "PRAGMA foreign_keys = OFF"); !r) return Fail(Error::Wrap(r.error(), "unable to start tx"));
    Status result = [&]() -> Status {
        auto tx = conn->Begin(ctx, sql::TxLock::Immediate);
        if (!tx) return Fail(Error::Wrap(tx.error(), "unable to start tx"));
        VQ_TRY(quarantineApply0025(ctx, *tx));
        VQ_TRY(quarantineApply0026(ctx, *tx));
        VQ_TRY(quarantineApply0027(ctx, *tx));
        VQ_TRY(quarantineApply0028(ctx, *tx));
        VQ_TRY(gooseApplyVersion(ctx, *tx, 31));
        if (auto st = tx->Commit(); !st) return Fail(Error::Wrap(st.error(), "failed to commit tx"));
        return Ok();
    }();
    const bool fk = handle.Options().foreignKeys;
    // The background context lets the setting be restored even when ctx has ended. If that fails,
    // the connection is discarded, so that no later user gets one with the wrong foreign key
    // setting. The repair's own result is returned unchanged.
    if (!conn->Exec(Context::Background(), fk ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF")) conn->Discard();
    return result;
}

}  // namespace vq::db
