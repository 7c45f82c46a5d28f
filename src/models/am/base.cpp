#include "models/am/base.h"

#include <fmt/format.h>

#include <limits>

#include "core/gofmt.h"
#include "db/sql/errors.h"
#include "instr/log/log.h"
#include "models/am/aggregator/aggregator.h"
#include "models/am/counting_writer.h"
#include "models/am/serverlimits/serverlimits.h"
#include "models/am/socache.h"
#include "models/repo/email/repo.h"

namespace vq::models::am {

namespace log = instr::log;
using namespace constants;
using core::Error;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;

const Error ErrEmptyName = Error::Fixed("empty name");
const Error ErrEmptyAddress = Error::Fixed("empty address");
const Error ErrEmptyAccountName = Error::Fixed("empty account name");
const Error ErrEmptyAccountsMap = Error::Fixed("empty accounts map");
const Error ErrEmptyRecipientCount = Error::Fixed("empty recipient count");
const Error ErrRecipientCountTooLarge = Error::Fixed("recipient count too large");
const Error ErrUnknownSenderObjectType = Error::Fixed("unknown sender object type");
const Error ErrSenderObjectDoesNotExist = Error::Fixed("sender object does not exist");

namespace {
const Error errRequestShape = Error::Fixed("wrong verdict request");
}  // namespace

Error VerdictRequestError(std::string text) {
    return Error::WithCauseText(errRequestShape, Error::New(text), text);
}

bool IsVerdictRequestError(const Error& err) {
    for (const Error* e : {&ErrEmptyName, &ErrEmptyAddress, &ErrEmptyAccountName, &ErrEmptyAccountsMap,
                           &ErrEmptyRecipientCount, &ErrRecipientCountTooLarge, &errRequestShape})
        if (err.Is(*e)) return true;
    return false;
}

std::string whitelistedUntilSQL(const char* type, const char* nameColumn) {
    return fmt::format(
        "COALESCE((SELECT MAX(CASE WHEN w.expiration_date = {} THEN {} ELSE w.expiration_date END) "
        "FROM so_white_black_list w WHERE w.so_name = {} AND w.list_type = 1 AND w.so_type = '{}' "
        "AND w.who = 'sender'), 0)",
        kLegacyNoExpiryUnix, kNoExpiryUnix, nameColumn, type);
}

Result<bool> senderObject::found(Status st) {
    if (st) return true;
    if (core::Is(st.error(), db::sql::ErrNoRows)) return false;
    return Fail(st.error());
}

std::string senderObject::newUUID() { return repo::email::NewUUIDText(); }

senderObject::senderObject(std::shared_ptr<const Env> env, SoType type, std::string name)
    : Name(std::move(name)), Type(type), env_(std::move(env)) {}

void senderObject::copyIdentityFrom(const senderObject& o) {
    Id = o.Id;
    Name = o.Name;
    Type = o.Type;
    Limits = o.Limits;
    StoredLimits = o.StoredLimits;
    Whitelisted = o.Whitelisted;
    WhitelistedUntil = o.WhitelistedUntil;
}

void senderObject::takeRow(std::string id, int64_t storedLimits, std::optional<int64_t> whitelistedUntil) {
    Id = std::move(id);
    StoredLimits = storedLimits;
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
        // The marks belong to the hourly rows' snapshot: only a load that takes those rows (and
        // so loads no series, which would end that snapshot) takes them.
        if (taken) marksTaken_ = marksAhead_;
        marksAhead_.reset();
        auto st = populateInfo(ctx, p, rs);
        marksTaken_.reset();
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
    StoredLimits = -1;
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
    // A rate-limited mark queued by an earlier verdict would otherwise commit after the delete
    // below and show the object limited again under its raised limit.
    if (env_->writer) VQ_TRY(env_->writer->Flush(ctx));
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
    // The mark goes when the object may now send more than under the limit that marked it: the
    // effective limits compare, -1 standing for the type's default and no limit (0) above any.
    auto effective = [&](int64_t v) {
        int64_t e = resolveLimit(v);
        return e == 0 ? std::numeric_limits<int64_t>::max() : e;
    };
    if (effective(previous) < effective(stored)) {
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

}  // namespace vq::models::am
