/*
 * Stores, removes and looks up white and black list rows, and clears outdated rows from the
 * activity-monitor tables. A change to a row runs in one write transaction, with one cache drop
 * before it and another after the commit, while lookups use the read handle. Both sides of the
 * code turn an empty side of the mail into the same stored word, and the two lookups share one
 * expiry condition, so they agree on which rows count. The clean-ups work on whole tables and do
 * not touch the sender-object cache.
 */
#include "models/am/wbl.h"

#include <fmt/format.h>

#include "db/sql/errors.h"
#include "instr/log/log.h"
#include "models/am/aggregator/aggregator.h"
#include "models/am/base.h"
#include "models/am/counting_writer.h"
#include "models/am/socache.h"

namespace vq::models::am {

namespace log = instr::log;
using namespace constants;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;

namespace {

constexpr const char* kSenderSide = "sender";

// Rows written before the no-expiry date moved still carry the old one; it must neither end
// a white-listing nor let the cleaner remove the row.
const std::string kUnexpired = fmt::format("(expiration_date > ? OR expiration_date = {})", kLegacyNoExpiryUnix);

// The expiry condition carries its own placeholder and stands last, so the current time must be
// the last value bound. These strings are built at start-up in the order of their definitions:
// placed above kUnexpired, this one would be joined with a string not yet constructed.
const std::string kIsWhitelisted =
    "SELECT so_name FROM so_white_black_list WHERE so_name = ? AND so_type = ? AND who = ? AND " + kUnexpired;
// The list_type filter is what lets GetWhitelistedObjects set the list type on each record without
// reading the column.
const std::string kWhitelistedObjects =
    "SELECT id, so_type, so_name, expiration_date FROM so_white_black_list\nWHERE list_type = 1 AND who = ? AND " +
    kUnexpired;
// Deletion asks for an expiry strictly before now, the lookups for one strictly after it. With now
// at 1000, a row expiring at 1000 no longer matches a lookup, yet is deleted only from 1001 on.
const std::string kDeleteExpired = fmt::format(
    "DELETE FROM so_white_black_list WHERE expiration_date < ? AND expiration_date <> {}", kLegacyNoExpiryUnix);

// Insert, delete and both lookups pass the side through here; a query that bound an empty side
// directly would miss the rows stored as "sender".
std::string sideOf(const std::string& who) { return who.empty() ? kSenderSide : who; }

// The second drop of a change, once it is visible (or has failed to commit, which may have
// committed all the same). A verdict may have read the rows between the first drop and the
// commit: this removes the copy it stored, and moves the cache's epoch on, so that one still on
// its way to its put stores nothing.
void dropAfterCommit(const WhiteBlackList& rec, const Env& env) {
    env.cache->dropSenderObjectByName(rec.SoName, rec.SoType);
}

}  // namespace

Status WhiteBlackList::Create(const core::Context& ctx, const Env& env) const {
    // The drop comes before the checks, so even a record that is then rejected costs the object
    // its cached copy.
    env.cache->dropSenderObjectByName(SoName, SoType);
    if (!Supported(SoType)) return Fail(fmt::format("{} is unsupported sender object type", static_cast<uint32_t>(SoType)));
    if (!Supported(ListType)) return Fail(fmt::format("{} is unsupported list type", static_cast<uint32_t>(ListType)));
    int64_t expiry = ExpirationDate.time_since_epoch().count();
    // With now at 5000, an expiry of 4999 is stored as the no-expiry date, but 5000 is stored as
    // given and matches no lookup, since those ask for a later one.
    if (expiry < aggregator::UnixNow(*env.clock)) expiry = kNoExpiryUnix;
    if (SoName.empty()) return Fail(ErrEmptyName);
    auto wr = VQ_TRY(env.db.write());
    auto tx = VQ_TRY(wr->Begin(ctx));
    // The object type is stored as its name, which GetWhitelistedObjects turns back with
    // soTypeByName, and the list type as a number.
    auto r = tx.Exec(ctx,
                     "INSERT INTO so_white_black_list (so_type, so_name, expiration_date, list_type, who) VALUES "
                     "(?, ?, ?, ?, ?)",
                     String(SoType), SoName, expiry, static_cast<uint32_t>(ListType), sideOf(Who));
    if (!r) return Fail(Wrap(r.error(), "failed to create wb record"));
    // The result is held until the drop below has run; returning on the error first would skip
    // that drop.
    auto committed = tx.Commit();
    dropAfterCommit(*this, env);
    if (!committed) return Fail(Wrap(committed.error(), "failed to create wb record"));
    return Ok();
}

// Only type, name and side choose the rows, so a record without an expiry or list type is enough
// to delete with.
Status WhiteBlackList::Delete(const core::Context& ctx, const Env& env) const {
    env.cache->dropSenderObjectByName(SoName, SoType);
    if (!Supported(SoType)) return Fail(fmt::format("unsupported soType: {}", static_cast<uint32_t>(SoType)));
    if (SoName.empty()) return Fail(ErrEmptyName);
    auto wr = VQ_TRY(env.db.write());
    auto tx = VQ_TRY(wr->Begin(ctx));
    auto r = tx.Exec(ctx, "DELETE FROM so_white_black_list WHERE so_type = ? AND so_name = ? AND who = ?",
                     String(SoType), SoName, sideOf(Who));
    if (!r) return Fail(Wrap(r.error(), "failed to delete wb record"));
    auto committed = tx.Commit();
    dropAfterCommit(*this, env);
    if (!committed) return Fail(Wrap(committed.error(), "failed to delete wb record"));
    return Ok();
}

// The side comes from the parameter, and the record's own Who is not consulted: an empty argument
// asks about the sender side even when Who names another.
Result<bool> WhiteBlackList::IsWhitelisted(const core::Context& ctx, const Env& env, const std::string& who) const {
    if (SoName.empty() || !Supported(SoType)) return Fail("soName and soType empty");
    auto rd = VQ_TRY(env.db.read());
    std::string name;
    auto st = rd->QueryRow(ctx, kIsWhitelisted, SoName, String(SoType), sideOf(who), aggregator::UnixNow(*env.clock))
                  .Scan(name);
    if (st) return true;
    // Only a missing row means false. Other errors go to the caller, so that a failed read is not
    // taken for an object that is not listed.
    if (core::Is(st.error(), db::sql::ErrNoRows)) return false;
    return Fail(st.error());
}

Result<std::vector<WhiteBlackList>> GetWhitelistedObjects(const core::Context& ctx, const Env& env,
                                                          const std::string& who) {
    std::string side = sideOf(who);
    auto rd = VQ_TRY(env.db.read());
    auto rows = VQ_TRY(rd->Query(ctx, kWhitelistedObjects, side, aggregator::UnixNow(*env.clock)));
    std::vector<WhiteBlackList> out;
    for (;;) {
        // Next gives an error, a row or the end. An error here or in Scan drops the records
        // gathered so far, so the caller gets the complete list or none.
        auto more = rows.Next();
        if (!more) return Fail(Wrap(more.error(), "faield to scan id"));
        if (!*more) break;
        WhiteBlackList rec;
        std::string type;
        int64_t expiry = 0;
        if (auto st = rows.Scan(rec.Id, type, rec.SoName, expiry); !st) return Fail(Wrap(st.error(), "faield to scan id"));
        rec.SoType = soTypeByName(type);
        rec.ExpirationDate = ExpiryTime(std::chrono::seconds(expiry == kLegacyNoExpiryUnix ? kNoExpiryUnix : expiry));
        rec.ListType = SoWBListWhitelist;
        rec.Who = side;
        out.push_back(std::move(rec));
    }
    return out;
}

Status CleanExpiredWhiteBlackListRecords(const core::Context& ctx, const Env& env) {
    auto wr = VQ_TRY(env.db.write());
    auto tx = VQ_TRY(wr->Begin(ctx));
    auto r = VQ_TRY(tx.Exec(ctx, kDeleteExpired, aggregator::UnixNow(*env.clock)));
    // The count tells what the statement removed inside the transaction; whether that lasts is
    // decided by the commit below.
    if (auto l = log::Instance(); l.Enabled(log::Level::Debug))
        l.Debug("CleanExpiredWhiteBlackListRecords: cleaning records", {log::Int("count", r.RowsAffected())});
    return tx.Commit();
}

Status CleanActivityMonitorTables(const core::Context& ctx, const Env& env) {
    struct oldRows {
        const char* table;
        int64_t seconds;
    };
    // The order here is the order of deletion, and the same index ties each count in cleaned to
    // its table. 97200 is 27 times 3600.
    static constexpr oldRows kTables[] = {{"so_stats", 97200}, {"so_rate_limited", 3600}};
    // The flush comes before this function takes the write handle. Without a writer the step is
    // skipped, and a failed flush ends the clean-up before any row is deleted.
    if (env.writer) {
        if (auto st = env.writer->Flush(ctx); !st) return Fail(Wrap(st.error(), "failed to commit the queued counts"));
    }

    auto wr = env.db.write();
    if (!wr) return Fail(Wrap(wr.error(), "failed to start transaction to clean am records"));
    auto tx = (*wr)->Begin(ctx);
    if (!tx) return Fail(Wrap(tx.error(), "failed to start transaction to clean am records"));
    int64_t cleaned[std::size(kTables)] = {};
    for (size_t i = 0; i < std::size(kTables); ++i) {
        auto n = aggregator::CleanOldRecords(ctx, *tx, kTables[i].table, kTables[i].seconds, *env.clock);
        if (!n) return Fail(Wrapf(n.error(), "failed to clean {}", kTables[i].table));
        cleaned[i] = *n;
    }
    if (auto l = log::Instance(); l.Enabled(log::Level::Debug)) {
        for (size_t i = 0; i < std::size(kTables); ++i)
            if (cleaned[i] > 0)
                l.Debug("CleanActivityMonitorTables",
                        {log::String("table", kTables[i].table), log::Int("cleaned", cleaned[i])});
    }
    if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "failed to commit transaction to clean am tables"));
    return Ok();
}

}  // namespace vq::models::am
