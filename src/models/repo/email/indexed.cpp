/*
 * Looks up which of the given ids have a row, gathering the answers of several bounded queries
 * into one set, so duplicates in the input collapse. The first failed query ends the call with its
 * error, never with a partial set.
 */
#include "models/repo/email/indexed.h"

#include <algorithm>

#include "db/sql/db.h"
#include "models/repo/email/repo.h"

namespace vq::models::repo::email {

core::Result<std::set<std::string>> IndexedEmailIDs(const db::Handles& db, const std::vector<std::string>& ids) {
    std::set<std::string> found;
    if (ids.empty()) return found;
    auto rd = VQ_TRY(db.read());
    const size_t part = MaxStatementValues();
    for (size_t from = 0; from < ids.size(); from += part) {
        // With a part of 100, 250 ids are asked as 100, 100 and 50.
        const size_t n = std::min(part, ids.size() - from);
        std::string sql = "SELECT email_id FROM eh WHERE email_id IN (";
        std::vector<db::sql::Arg> args;
        args.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            sql += i ? ",?" : "?";
            args.emplace_back(ids[from + i]);
        }
        sql += ")";
        auto rows = VQ_TRY(rd->Query(core::Context::Background(), sql, args));
        for (;;) {
            if (!VQ_TRY(rows.Next())) break;
            found.insert(rows.Text(0));
        }
    }
    return found;
}

}  // namespace vq::models::repo::email
