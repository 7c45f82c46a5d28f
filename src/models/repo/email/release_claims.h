// The claims that keep one e-mail from being handed to the mail server twice: a release takes
// the e-mail's claim before the hand-over, marks it delivered once the mail server has taken
// the message, and drops it when the hand-over failed. A claim is a row of the quarantine
// database (release_claims), taken in an IMMEDIATE transaction, so it holds between every
// releaser of every process on that database; the row goes with the e-mail's rows.
//
// A claim names its owner: the process (which outlives no crash, kill or reboot) and the
// releaser inside it. A claim whose owning process is gone is stale and is taken over, so a
// process that died between the claim and the hand-over strands no mail; one whose process
// lives in a pid namespace that cannot be seen into counts as stale only once it is older than
// kUnverifiableClaimAge. A delivered claim never goes stale: that e-mail is only removed.
// A mark that cannot be written (another process holds the index's write lock) is remembered
// for as long as this object lives, one per process: such an e-mail is never handed over again
// by this process, and its mark is written by a later Take, MarkDelivered or RetryMarks. What
// is still unmarked when the process ends is the one case in which a message may be handed
// over twice, by the next process that takes the claim over.
// Every operation may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "db/db.h"
#include "helpers/processes.h"

namespace vq::models::repo::email {

// Longer than any release holds its claim (the mail server's time-out, the upload and the
// deletes): only then is a claim of a process that cannot be checked taken over.
inline constexpr auto kUnverifiableClaimAge = std::chrono::hours(1);

struct ClaimOwner {
    helpers::ProcessId process;
    std::string instance;  // the releaser inside the process
    bool operator==(const ClaimOwner&) const = default;
};

struct Claim {
    enum class Outcome {
        Claimed,        // the caller holds the claim and may hand the e-mail over
        Delivered,      // an earlier release handed it over: it must only be removed
        HeldElsewhere,  // another live releaser holds it
        NotIndexed,     // the index no longer holds the e-mail
    };
    Outcome outcome = Outcome::NotIndexed;
    // Claimed: the stale owner whose claim was taken over. HeldElsewhere: the holder.
    std::optional<ClaimOwner> other;
};

class ReleaseClaims {
public:
    ReleaseClaims(db::Handles db, std::shared_ptr<core::Clock> clock, std::shared_ptr<helpers::ProcessTable> processes);

    // An owner for one releaser of this process, unlike every other.
    ClaimOwner NewOwner() const;

    // An e-mail this object saw delivered is Delivered even when the index cannot be read or
    // written now (its mark is written in the same step when it can be).
    core::Result<Claim> Take(const std::string& emailId, const ClaimOwner& self) const;
    // The mail server has taken the message; from now on it is never handed over again, even
    // when this mark fails (it is remembered and tried again).
    core::Status MarkDelivered(const std::string& emailId) const;
    // Writes the remembered marks in one transaction; each is forgotten once written, or once
    // the index no longer holds its e-mail.
    core::Status RetryMarks() const;
    // The e-mails delivered by this process whose marks are not written yet.
    std::vector<std::string> Unmarked() const;
    // Gives back an undelivered claim of self (the hand-over did not happen or failed).
    core::Status Drop(const std::string& emailId, const ClaimOwner& self) const;

private:
    bool stale(const ClaimOwner& owner, int64_t claimedAt) const;
    core::Result<Claim> take(const std::string& emailId, const ClaimOwner& self, bool delivered) const;
    bool remembered(const std::string& emailId) const;
    void forget(const std::vector<std::string>& emailIds) const;

    db::Handles db_;
    std::shared_ptr<core::Clock> clock_;
    std::shared_ptr<helpers::ProcessTable> processes_;
    // The delivered e-mails whose marks failed. The claims are shared as a constant part of
    // the process, and this is their one changing state.
    mutable std::mutex unmarkedMu_;
    mutable std::set<std::string> unmarked_;
};

}  // namespace vq::models::repo::email
