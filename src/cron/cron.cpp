#include "cron/cron.h"

#include "core/required.h"

#include <algorithm>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "instr/sentry/sentry.h"

namespace vq::cron {

namespace log = instr::log;
using namespace std::chrono;

namespace {

bool knownJob(std::string_view name) {
    return name == kDailyAggregation || name == kHourlyAggregation || name == kScriptTrackingAggregation;
}

// Go's Duration.Round(m): to the nearest multiple, halves away from zero.
nanoseconds roundTo(nanoseconds d, nanoseconds m) {
    auto r = d % m;
    if (d < nanoseconds::zero()) {
        r = -r;
        return r + r < m ? d + r : d - m + r;
    }
    return r + r < m ? d - r : d + m - r;
}

std::optional<core::SysTime> nextRun(std::string_view name, core::SysTime from) {
    if (name == kDailyAggregation) return floor<days>(from + hours(24)) + kRunSecond;
    if (name == kHourlyAggregation) {
        // Never at 00:00:01 together with the daily job: after the hour 23 skip to 01:00:01.
        auto hourOfDay = floor<hours>(from) - floor<days>(from);
        auto step = hourOfDay == hours(23) ? hours(2) : hours(1);
        return floor<hours>(from + step) + kRunSecond;
    }
    if (name == kScriptTrackingAggregation) return floor<minutes>(from + minutes(10)) + kRunSecond;
    return std::nullopt;
}

}  // namespace

nanoseconds getWaitDurationByJobName(std::string_view name, core::SysTime from) {
    auto next = nextRun(name, from);
    if (next) {
        auto wait = roundTo(duration_cast<nanoseconds>(*next - from), seconds(1));
        if (wait >= milliseconds(1)) return wait;
    }
    // An unknown name has no next time; it prints as the zero time.
    std::string nextText = next ? core::GoTimeString(*next, true) : "0001-01-01 00:00:00 +0000 UTC";
    auto err = core::Error::New(
        fmt::format("{}: fromTime: {}, nextTime: {}", name, core::GoTimeString(from, true), nextText));
    instr::sentry::LogErrorAndCaptureException(log::Instance(), "unexpected interval for job", err);
    return hours(1);
}

nanoseconds waitForNextRun(std::string_view name, core::SysTime started, core::SysTime ended) {
    auto next = nextRun(name, started);
    if (!next) return getWaitDurationByJobName(name, ended);
    // An aligned time that passed while the run was under way is due now: skipping it would
    // skip a slot (the midnight pass of a whole day, when a run straddles midnight).
    if (*next <= ended) return nanoseconds::zero();
    return std::max(roundTo(duration_cast<nanoseconds>(*next - ended), seconds(1)), nanoseconds::zero());
}

core::Result<Manager> NewManager(std::vector<JobSpec> specs, std::shared_ptr<core::Clock> clock) {
    for (const auto& s : specs)
        if (!knownJob(s.Name)) return core::Fail(fmt::format("unsupported job: {}", core::Quote(s.Name)));
    return Manager(std::move(specs), log::Instance().With({log::String("component", "cron.Manager")}),
                   core::Required(std::move(clock), "cron clock"));
}

void Manager::Run(const core::Context& ctx) {
    std::vector<std::thread> threads;
    threads.reserve(jobSpecs.size());
    for (const auto& spec : jobSpecs)
        threads.emplace_back([this, ctx, &spec] {
            // An escaping exception still ends the process, but is reported first.
            instr::sentry::RunCapturingPanic([&] { runJob(ctx, spec); });
        });
    logger.Info("jobs have been scheduled", {log::Int("count", static_cast<int64_t>(jobSpecs.size()))});
    for (auto& t : threads) t.join();
}

void Manager::runJob(const core::Context& ctx, const JobSpec& spec) {
    auto jobLogger = logger.With({log::String("jobName", spec.Name)});
    jobLogger.Debug("job started");
    nanoseconds wait = kFirstRunDelay;
    for (;;) {
        if (clock->Sleep(ctx, wait)) break;
        const core::SysTime started = clock->Now();
        // The body gets no deadline from here; each sets its own.
        if (auto st = spec.Fn(ctx); !st)
            instr::sentry::LogErrorAndCaptureException(jobLogger, fmt::format("job {} finished with error", spec.Name),
                                                       st.error());
        // The slot after the one this run started in: a body decides what to fold from the time it
        // started, so a slot that began while it ran is run at once rather than skipped.
        wait = waitForNextRun(spec.Name, started, clock->Now());
        jobLogger.Debug("next run scheduled", {log::String("after", core::FormatDuration(wait))});
    }
    jobLogger.Info("context is done, stopping the job");
}

}  // namespace vq::cron
