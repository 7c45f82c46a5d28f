/*
 * Turns each cleaner run into one record: StartCycle notes the time and zeroes the counter, Add
 * raises it, FinishCycle stamps and keeps the result, and Payload empties the list. The calls must
 * pair up, since FinishCycle measures from the last noted start.
 */
#include "instr/stat/metrics/cleaner_stat.h"

#include "core/required.h"
#include "instr/stat/environment/environment.h"
#include "version/version.h"

namespace vq::instr::stat::metrics {

CleanerStat::CleanerStat(std::shared_ptr<core::Clock> clock, std::shared_ptr<environment::Environment> identity)
    : clock_(core::Required(std::move(clock), "cleaner source clock")),
      identity_(core::Required(std::move(identity), "cleaner source identity")) {
    cycles_.reserve(2);
}

int64_t CleanerStat::nowUnix() const {
    return std::chrono::floor<std::chrono::seconds>(clock_->Now()).time_since_epoch().count();
}

void CleanerStat::StartCycle() {
    std::lock_guard lk(mu_);
    inProgressCycleStart_ = nowUnix();
    // Deletions counted after the previous FinishCycle are dropped here.
    inProgressDeletions_.store(0);
}

void CleanerStat::Add(int32_t n) { inProgressDeletions_.fetch_add(n); }

int64_t CleanerStat::FinishCycle() {
    const auto& identity = identity_;
    std::lock_guard lk(mu_);
    const int64_t now = nowUnix();
    cleanerCycle c;
    c.TQVer = std::string(version::Version);
    c.ServerID = identity->ServerID();
    c.VRID = identity->VRID();
    c.Deleted = inProgressDeletions_.load();
    c.StartTimestamp = inProgressCycleStart_;
    c.EndTimestamp = now;
    // Makes room before the push, so the list never exceeds 1000.
    if (cycles_.size() >= kMaxCleanerCycles) cycles_.erase(cycles_.begin());
    cycles_.push_back(std::move(c));
    // Both ends are floored to whole seconds: from 10.9 to 12.1 gives 12 - 10 = 2.
    return now - inProgressCycleStart_;
}

core::Result<boost::json::array> CleanerStat::Payload() {
    std::vector<cleanerCycle> taken;
    {
        std::lock_guard lk(mu_);
        if (cycles_.empty()) return boost::json::array{};
        taken.swap(cycles_);
        // The swap left a vector without capacity; the last batch's size is the guess for the
        // next.
        cycles_.reserve(taken.size());
    }
    boost::json::array out;
    for (const auto& c : taken) out.push_back(ToJson(c));
    return out;
}

CleanerStat& CleanerStatInstance() {
    // Made on its first use, once start-up has read the identity.
    static CleanerStat* instance = new CleanerStat(core::SystemClock(), environment::Instance());
    return *instance;
}

}  // namespace vq::instr::stat::metrics
