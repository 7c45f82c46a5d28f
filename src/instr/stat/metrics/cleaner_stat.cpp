#include "instr/stat/metrics/cleaner_stat.h"

#include "version/version.h"

namespace vq::instr::stat::metrics {

CleanerStat::CleanerStat(std::shared_ptr<core::Clock> clock, std::shared_ptr<environment::Environment> identity)
    : clock_(clock ? std::move(clock) : core::SystemClock()), identity_(std::move(identity)) {
    cycles_.reserve(2);
}

int64_t CleanerStat::nowUnix() const {
    return std::chrono::floor<std::chrono::seconds>(clock_->Now()).time_since_epoch().count();
}

void CleanerStat::StartCycle() {
    std::lock_guard lk(mu_);
    inProgressCycleStart_ = nowUnix();
    inProgressDeletions_.store(0);
}

void CleanerStat::Add(int32_t n) { inProgressDeletions_.fetch_add(n); }

int64_t CleanerStat::FinishCycle() {
    auto identity = identityOf(identity_);
    std::lock_guard lk(mu_);
    const int64_t now = nowUnix();
    cleanerCycle c;
    c.TQVer = std::string(version::Version);
    c.ServerID = identity->ServerID();
    c.VRID = identity->VRID();
    c.Deleted = inProgressDeletions_.load();
    c.StartTimestamp = inProgressCycleStart_;
    c.EndTimestamp = now;
    cycles_.push_back(std::move(c));
    return now - inProgressCycleStart_;
}

core::Result<boost::json::array> CleanerStat::Payload() {
    std::vector<cleanerCycle> taken;
    {
        std::lock_guard lk(mu_);
        if (cycles_.empty()) return boost::json::array{};
        taken.swap(cycles_);
        cycles_.reserve(taken.size());
    }
    boost::json::array out;
    for (const auto& c : taken) out.push_back(ToJson(c));
    return out;
}

CleanerStat& CleanerStatInstance() {
    static CleanerStat* instance = new CleanerStat();
    return *instance;
}

}  // namespace vq::instr::stat::metrics
