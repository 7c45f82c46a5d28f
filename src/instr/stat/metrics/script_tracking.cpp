/*
 * Turns hourly script counts that have not gone out yet into JSON samples stamped with the build
 * version, server ID and VRID. Payload runs the whole cycle under one time limit: unpushed reads
 * the batch, each row becomes a sample, and markPushed flags exactly those rows in one
 * transaction. The samples are returned only after that commit, and a failed step yields an error
 * instead of samples. Rows whose flag was not committed are read again by a later call.
 */
#include "core/required.h"
#include "instr/stat/metrics/script_tracking.h"

#include <fmt/format.h>

#include "core/gofmt.h"
#include "db/sql/db.h"
#include "helpers/json.h"
#include "helpers/timeutil.h"
#include "version/version.h"

namespace vq::instr::stat::metrics {

namespace {

using core::Fail;

// unpushed scans these columns by position, so ham_count must stay before spam_count or the two
// counts would trade places. The oldest hours go first: a backlog of 2500 rows takes three
// batches, 1000, 1000 and 500.
const char* const kSelectUnpushed =
    "SELECT datetime, account_name, script_name, ham_count, spam_count FROM script_message_tracking_hourly "
    "WHERE pushed = 0 ORDER BY datetime ASC LIMIT ?";
// The hour is parsed in unpushed and formatted again in markPushed; both helpers must agree on the
// stored text, or the WHERE finds no row.
const char* const kMarkPushed =
    "UPDATE script_message_tracking_hourly SET pushed = 1 WHERE datetime = ? AND account_name = ? AND script_name = ?";

}  // namespace

ScriptTrackingStat::ScriptTrackingStat(db::Handles am, std::shared_ptr<environment::Environment> identity)
    : db_(std::move(am)),
      identity_(core::Required(std::move(identity), "script source identity")),
      logger_(log::Instance().With({log::String("component", "scriptTrackingStat")})) {}

core::Result<std::vector<ScriptTrackingRecord>> ScriptTrackingStat::unpushed(const core::Context& ctx) {
    auto rd = VQ_TRY(db_.read());
    auto rows = VQ_TRY(rd->Query(ctx, kSelectUnpushed, kScriptTrackingBatch));
    std::vector<ScriptTrackingRecord> out;
    for (;;) {
        auto more = VQ_TRY(rows.Next());
        if (!more) break;
        std::string dt;
        ScriptTrackingRecord r;
        VQ_TRY(rows.Scan(dt, r.AccountName, r.ScriptName, r.HamCount, r.SpamCount));
        auto t = helpers::ParseStoredDateTime(dt);
        if (!t) return Fail(core::Wrapf(t.error(), "failed to parse datetime {}", dt));
        r.DateTime = *t;
        out.push_back(std::move(r));
    }
    return out;
}

// One transaction covers the batch: leaving before Commit rolls back the rows already updated, so
// a batch is flagged as a whole or not at all.
core::Status ScriptTrackingStat::markPushed(const core::Context& ctx, const std::vector<ScriptTrackingRecord>& rows) {
    auto wr = VQ_TRY(db_.write());
    auto tx = VQ_TRY(wr->Begin(ctx));
    auto stmt = VQ_TRY(tx.Prepare(ctx, kMarkPushed));
    for (const auto& r : rows) {
        auto res = stmt.Exec(ctx, helpers::FormatStoredDateTime(r.DateTime), r.AccountName, r.ScriptName);
        if (!res)
            return Fail(core::Wrapf(res.error(), "failed to mark record as pushed for {}/{}", r.AccountName, r.ScriptName));
    }
    if (auto c = tx.Commit(); !c)
        return Fail(core::Wrap(c.error(), "failed to commit marking records as pushed"));
    return core::Ok();
}

core::Result<boost::json::array> ScriptTrackingStat::Payload() {
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), kScriptTrackingTimeout);
    // The lambda gathers the return paths so that cancel runs after each of them.
    auto result = [&]() -> core::Result<boost::json::array> {
        auto rows = unpushed(ctx);
        if (!rows)
            return Fail(core::Wrap(rows.error(), "failed to get unpushed script tracking records"));
        if (rows->empty()) {
            logger_.Debug("no unpushed script tracking records found");
            return boost::json::array{};
        }
        const auto& identity = identity_;
        const std::string serverID = identity->ServerID(), vrid = identity->VRID();
        boost::json::array out;
        out.reserve(rows->size());
        for (const auto& r : *rows) {
            ScriptTrackingSample s;
            s.VEVer = std::string(version::Version);
            s.ServerID = serverID;
            s.VRID = vrid;
            s.ScriptPath = r.ScriptName;
            s.AccountName = r.AccountName;
            s.SpamCount = r.SpamCount;
            s.HamCount = r.HamCount;
            // Rounds down to whole seconds: 1699999200.7 becomes 1699999200.
            s.AggregatedDt = std::chrono::floor<std::chrono::seconds>(r.DateTime).time_since_epoch().count();
            out.push_back(ToJson(s));
        }
        // The empty batch has returned above, so out.front() exists here.
        if (logger_.Enabled(log::Level::Debug)) {
            auto first = helpers::Encode(out.front(), 0, helpers::KeyOrder::AsStored);
            logger_.Debug("script tracking samples prepared",
                          {log::Int("count", static_cast<int64_t>(out.size())),
                           first ? log::Json("first_sample", *first) : log::String("first_sample", first.error().Message())});
        }
        if (auto m = markPushed(ctx, *rows); !m)
            return Fail(core::Wrap(m.error(), "failed to mark script tracking records as pushed"));
        logger_.Info("marked script tracking records as pushed", {log::Int("count", static_cast<int64_t>(out.size()))});
        return out;
    }();
    cancel();
    return result;
}

}  // namespace vq::instr::stat::metrics
