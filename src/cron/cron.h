// The job scheduler of the "aggregation" process: each job, known by one of three fixed names,
// runs in its own thread 10 s after Run starts and then at its UTC-aligned times until the
// context ends. Run may be called once per Manager; the clock may be shared between threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/gofmt.h"
#include "core/result.h"
#include "instr/log/log.h"

namespace vq::cron {

inline constexpr const char* kDailyAggregation = "dailyAggregation";
inline constexpr const char* kHourlyAggregation = "hourlyAggregation";
inline constexpr const char* kScriptTrackingAggregation = "scriptTrackingAggregation";

// Delay before every job's first run.
inline constexpr std::chrono::seconds kFirstRunDelay{10};
// Aligned runs happen at this second of the minute.
inline constexpr std::chrono::seconds kRunSecond{1};

struct JobSpec {
    std::string Name;
    std::function<core::Status(const core::Context&)> Fn;
};

class Manager {
public:
    // One thread per job; logs "jobs have been scheduled" with "count" and returns once every
    // job's thread has ended, which is after ctx has ended and any running body has returned.
    void Run(const core::Context& ctx);

private:
    friend core::Result<Manager> NewManager(std::vector<JobSpec>, std::shared_ptr<core::Clock>);
    Manager(std::vector<JobSpec> specs, instr::log::Logger logger, std::shared_ptr<core::Clock> clock)
        : jobSpecs(std::move(specs)), logger(std::move(logger)), clock(std::move(clock)) {}
    void runJob(const core::Context& ctx, const JobSpec& spec);

    std::vector<JobSpec> jobSpecs;
    instr::log::Logger logger;
    std::shared_ptr<core::Clock> clock;
};

// Every name must be one of the three (exact spelling); otherwise "unsupported job: "<name>"".
// The list may be empty and may name a job twice. A null clock means core::SystemClock(); tests pass a fake to
// run days of schedule in no time.
core::Result<Manager> NewManager(std::vector<JobSpec> specs, std::shared_ptr<core::Clock> clock);

// The wait from `from` (UTC) until the job's next aligned run, rounded to whole seconds.
// A wait under 1 ms, or an unknown name, is reported ("unexpected interval for job") and
// gives 1 h.
std::chrono::nanoseconds getWaitDurationByJobName(std::string_view name, core::SysTime from);

// The wait, from `ended`, until the first aligned run after the slot of a run that started at
// `started`: zero when that time passed while the run was under way. An unknown name is reported
// as above and gives 1 h.
std::chrono::nanoseconds waitForNextRun(std::string_view name, core::SysTime started, core::SysTime ended);

}  // namespace vq::cron
