/*
 * A claim is a release_claims row keyed by the e-mail's id_int in eh; beside the table stands one
 * in-memory set of e-mails whose delivered mark is still to be written. Take looks in that set
 * first, then reads and writes the row in a single transaction. After the hand-over the caller
 * goes on to MarkDelivered or Drop. A mark that fails leaves its id in the set for a later Take or
 * RetryMarks. The mutex guards the set alone and is not held during database work.
 */
#include "models/repo/email/release_claims.h"

#include <random>

#include <fmt/format.h>

#include "core/gofmt.h"
#include "db/sql/db.h"

namespace vq::models::repo::email {

namespace {

constexpr auto kClaimWriteTimeout = std::chrono::seconds(10);

// The row of an e-mail whose claim stands for it: its first one, should the index hold two.
constexpr const char* kFirstRow = "SELECT id_int FROM eh WHERE email_id = ? ORDER BY id_int LIMIT 1";

int64_t unixNow(core::Clock& c) {
    return std::chrono::duration_cast<std::chrono::seconds>(c.Now().time_since_epoch()).count();
}

}  // namespace

ReleaseClaims::ReleaseClaims(db::Handles db, std::shared_ptr<core::Clock> clock,
                             std::shared_ptr<helpers::ProcessTable> processes)
    : db_(std::move(db)), clock_(std::move(clock)), processes_(std::move(processes)) {}

ClaimOwner ReleaseClaims::NewOwner() const {
    std::random_device rd;
    // The random instance tells releasers of one process apart, since they share the ProcessId.
    // The cast must come before the shift: shifting a 32-bit value by 32 is undefined.
    std::mt19937_64 g((static_cast<uint64_t>(rd()) << 32) ^ rd());
    return ClaimOwner{processes_->Self(), fmt::format("{:016x}", g())};
}

// The process table decides where it can: a running owner keeps its claim however old it is, and
// one that is gone loses it at once. Age counts only for Unknown.
bool ReleaseClaims::stale(const ClaimOwner& owner, int64_t claimedAt) const {
    switch (processes_->State(owner.process)) {
        case helpers::ProcessState::Running:
            return false;
        case helpers::ProcessState::Gone:
            return true;
        case helpers::ProcessState::Unknown:
            break;
    }
    // With the limit of one hour, a claim 3600 seconds old still stands and one of 3601 is stale.
    // A clock set back gives a negative age, which is not stale.
    return unixNow(*clock_) - claimedAt > std::chrono::duration_cast<std::chrono::seconds>(kUnverifiableClaimAge).count();
}

bool ReleaseClaims::remembered(const std::string& emailId) const {
    std::lock_guard lk(unmarkedMu_);
    return unmarked_.contains(emailId);
}

void ReleaseClaims::forget(const std::vector<std::string>& emailIds) const {
    std::lock_guard lk(unmarkedMu_);
    for (const auto& id : emailIds) unmarked_.erase(id);
}

std::vector<std::string> ReleaseClaims::Unmarked() const {
    std::lock_guard lk(unmarkedMu_);
    return {unmarked_.begin(), unmarked_.end()};
}

core::Result<Claim> ReleaseClaims::Take(const std::string& emailId, const ClaimOwner& self) const {
    // Delivered by this process, its mark not yet written: whatever the index says or fails
    // to say, it is not handed over again.
    const bool delivered = remembered(emailId);
    auto res = take(emailId, self, delivered);
    if (delivered) {
        // No row is left to mark, so the id has no further use in the set, and the caller hears
        // that the e-mail is gone instead of Delivered.
        if (res && res->outcome == Claim::Outcome::NotIndexed) {
            forget({emailId});
            return res;
        }
        // An error from take is not passed on: the answer stays Delivered, and the id stays in the
        // set for the next attempt.
        if (res) forget({emailId});
        return Claim{Claim::Outcome::Delivered, std::nullopt};
    }
    return res;
}

core::Result<Claim> ReleaseClaims::take(const std::string& emailId, const ClaimOwner& self, bool delivered) const {
    auto wr = VQ_TRY(db_.write());
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), kClaimWriteTimeout);
    // The inner function gives every VQ_TRY an exit that still reaches cancel below, and ends the
    // life of tx before the context is cancelled.
    auto res = [&]() -> core::Result<Claim> {
        // IMMEDIATE takes the write lock before the claim is read: no other releaser, in this
        // process or another, can take it in between.
        auto tx = VQ_TRY(wr->Begin(ctx, db::sql::TxLock::Immediate));
        std::optional<int64_t> row;
        {
            auto rows = VQ_TRY(tx.Query(ctx, kFirstRow, emailId));
            if (VQ_TRY(rows.Next())) row = rows.Int64(0);
        }
        if (!row) return Claim{Claim::Outcome::NotIndexed, std::nullopt};

        if (delivered) {
            // The claim of this process stands since the hand-over (only a delivered claim
            // is never dropped), so the mark is all that is missing.
            VQ_TRY(tx.Exec(ctx, "UPDATE release_claims SET delivered = 1 WHERE eh_id_int = ?", *row));
            VQ_TRY(tx.Commit());
            return Claim{Claim::Outcome::Delivered, std::nullopt};
        }
        std::optional<ClaimOwner> holder;
        bool marked = false;
        int64_t claimedAt = 0;
        {
            auto rows = VQ_TRY(tx.Query(ctx,
                                        "SELECT delivered, owner_host, owner_pid, owner_start, owner_instance, claimed_at "
                                        "FROM release_claims WHERE eh_id_int = ?",
                                        *row));
            if (VQ_TRY(rows.Next())) {
                ClaimOwner o;
                int64_t d = 0;
                VQ_TRY(rows.Scan(d, o.process.host, o.process.pid, o.process.start, o.instance, claimedAt));
                marked = d != 0;
                holder = std::move(o);
            }
        }
        const int64_t now = unixNow(*clock_);
        Claim c{Claim::Outcome::Claimed, std::nullopt};
        // The order of the cases matters: the mark is tested before ownership, so even the
        // releaser that delivered the e-mail gets Delivered, and staleness is asked only of
        // another owner's unmarked claim. The branches that return at once have written nothing
        // and need no commit.
        if (!holder) {
            VQ_TRY(tx.Exec(ctx,
                           "INSERT INTO release_claims (eh_id_int, delivered, owner_host, owner_pid, owner_start, "
                           "owner_instance, claimed_at) VALUES (?, 0, ?, ?, ?, ?, ?)",
                           *row, self.process.host, self.process.pid, self.process.start, self.instance, now));
        } else if (marked) {
            return Claim{Claim::Outcome::Delivered, holder};
        } else if (*holder == self || stale(*holder, claimedAt)) {
            // A releaser that takes its own claim again gets Claimed with other left empty. Either
            // way claimed_at starts afresh.
            if (!(*holder == self)) c.other = holder;
            VQ_TRY(tx.Exec(ctx,
                           "UPDATE release_claims SET owner_host = ?, owner_pid = ?, owner_start = ?, "
                           "owner_instance = ?, claimed_at = ? WHERE eh_id_int = ?",
                           self.process.host, self.process.pid, self.process.start, self.instance, now, *row));
        } else {
            return Claim{Claim::Outcome::HeldElsewhere, holder};
        }
        // Until this succeeds the claim is not taken: a failed commit fails the call, and the
        // caller must not hand the e-mail over.
        VQ_TRY(tx.Commit());
        return c;
    }();
    cancel();
    if (!res) return core::Fail(core::Wrapf(res.error(), "failed to claim email {} for release", emailId));
    return res;
}

core::Status ReleaseClaims::MarkDelivered(const std::string& emailId) const {
    {
        // Remembered before the write is tried: a release of this e-mail that runs meanwhile
        // must already see it delivered.
        std::lock_guard lk(unmarkedMu_);
        unmarked_.insert(emailId);
    }
    // The mutex is free again here: this write may take until its deadline, and Take needs the
    // mutex on every call.
    auto r = [&]() -> core::Status {
        auto wr = VQ_TRY(db_.write());
        auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), kClaimWriteTimeout);
        // When eh no longer holds the e-mail, the subquery yields NULL and no row matches. That
        // counts as success, and the id is then forgotten.
        auto done = wr->Exec(ctx, fmt::format("UPDATE release_claims SET delivered = 1 WHERE eh_id_int = ({})", kFirstRow),
                             emailId);
        cancel();
        if (!done) return core::Fail(done.error());
        return core::Ok();
    }();
    if (!r) return core::Fail(core::Wrapf(r.error(), "failed to mark email {} as delivered", emailId));
    forget({emailId});
    return core::Ok();
}

core::Status ReleaseClaims::RetryMarks() const {
    // Works on a copy: an id that another thread adds during the write is not in it, so it is not
    // forgotten below without having been written.
    std::vector<std::string> ids = Unmarked();
    if (ids.empty()) return core::Ok();
    auto r = [&]() -> core::Status {
        auto wr = VQ_TRY(db_.write());
        auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), kClaimWriteTimeout);
        auto st = [&]() -> core::Status {
            auto tx = VQ_TRY(wr->Begin(ctx, db::sql::TxLock::Immediate));
            // One failing update leaves before the commit, so no id of the batch is forgotten and
            // the next call tries them all.
            for (const auto& id : ids)
                VQ_TRY(tx.Exec(ctx, fmt::format("UPDATE release_claims SET delivered = 1 WHERE eh_id_int = ({})", kFirstRow),
                               id));
            VQ_TRY(tx.Commit());
            return core::Ok();
        }();
        cancel();
        return st;
    }();
    if (!r)
        return core::Fail(core::Wrapf(r.error(), "failed to mark released email(s) {} as delivered", core::ListV(ids)));
    forget(ids);
    return core::Ok();
}

core::Status ReleaseClaims::Drop(const std::string& emailId, const ClaimOwner& self) const {
    auto wr = VQ_TRY(db_.write());
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), kClaimWriteTimeout);
    // The test on delivered protects a delivered claim, and the full owner match protects one that
    // another releaser has since taken over. When nothing matches, the call still succeeds. The id
    // is bound first because the subquery's parameter comes first in the text.
    auto r = wr->Exec(ctx,
                      fmt::format("DELETE FROM release_claims WHERE eh_id_int = ({}) AND delivered = 0 "
                                  "AND owner_host = ? AND owner_pid = ? AND owner_start = ? AND owner_instance = ?",
                                  kFirstRow),
                      emailId, self.process.host, self.process.pid, self.process.start, self.instance);
    cancel();
    if (!r) return core::Fail(core::Wrapf(r.error(), "failed to give back the release claim of email {}", emailId));
    return core::Ok();
}

}  // namespace vq::models::repo::email
