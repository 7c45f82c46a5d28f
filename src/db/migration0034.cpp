// Migration 0034, written as code: the at table of some databases carries a UNIQUE constraint
// that forbids two attachments of one e-mail; it is rebuilt without it.
#include <fmt/format.h>

#include "db/migrate.h"
#include "instr/log/log.h"

namespace vq::db {

using core::Context;
using core::Error;
using core::Fail;
using core::Ok;
using core::Status;

Status Up0034(const Context& ctx, sql::Tx& tx) {
    std::string name;
    auto st = tx.QueryRow(ctx, "SELECT name FROM sqlite_master WHERE type='table' AND name = 'at' AND sql LIKE '%UNIQUE%'")
                  .Scan(name);
    if (!st) {
        if (!st.error().Is(sql::ErrNoRows)) return st;
        instr::log::Instance().Info("skip real action", {instr::log::String("migration", kMigration0034Name)});
        return Ok();
    }
    static const char* const queries[] = {
        "DROP TABLE IF EXISTS at_temp",
        // The statements of more than one line are raw literals, so that each element of the
        // list is one literal and a missing comma between two statements cannot pass unseen.
        R"(CREATE TABLE at_temp (
    eh_id_int INTEGER NOT NULL,
    name VARCHAR(255),
    content_type VARCHAR(255),
    size INT,
    FOREIGN KEY (eh_id_int) REFERENCES eh(id_int) ON DELETE CASCADE
))",
        R"(INSERT OR IGNORE INTO at_temp (eh_id_int, name, content_type, size)
SELECT eh_id_int, name, content_type, size FROM at)",
        "DROP TABLE IF EXISTS at;",
        "ALTER TABLE at_temp RENAME TO at",
        "CREATE INDEX IF NOT EXISTS idx_at_eh_id_int ON at(eh_id_int)",
    };
    for (const char* q : queries) {
        if (auto r = tx.Exec(ctx, q); !r) {
            std::string_view first(q);
            first = first.substr(0, first.find('\n'));
            // The cause stays reachable for callers that test it; the text names the statement.
            return Fail(Error::WrapText(r.error(), fmt::format("failed to execute query: {}", first)));
        }
    }
    return Ok();
}

Status Down0034(const Context&, sql::Tx&) { return Ok(); }

}  // namespace vq::db
