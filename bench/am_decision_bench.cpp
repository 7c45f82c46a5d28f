// The activity monitor's decision path as a verdict runs it: find-or-create of a sender e-mail
// and its parents, the last-hour counts of the three objects, the rate-limit decision and the
// ham count. 1,000 senders (100 domains, 20 accounts) on a real WAL database in a scratch
// folder, a fresh one per run; every run first decides once for each sender, untimed, so the
// rows exist and the cache (when on) is warm. Runs at 1 and 8 threads with the sender-object
// cache on and off, and prints decisions/s, the median and the 99th percentile.
//
//   build/bench/bench_am_decision [decisions per run, default 8000]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "load_client.h"

#include "core/clock.h"
#include "core/context.h"
#include "core/waitgroup.h"
#include "db/db.h"
#include "instr/log/log.h"
#include "models/am/sender_object.h"

using namespace vq;
using namespace vq::models::am;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kSenders = 1000, kDomains = 100, kAccounts = 20;

void die(const std::string& what, const core::Error& err) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Message().c_str());
    std::exit(1);
}

std::string address(int s) { return fmt::format("sender{:04d}@domain{:03d}.example", s, s % kDomains); }
std::string domain(int s) { return fmt::format("domain{:03d}.example", s % kDomains); }
std::string account(int s) { return fmt::format("account{:02d}", s % kDomains % kAccounts); }

// One decision for one sender; false on any error (reported).
bool decide(const std::shared_ptr<const Env>& env, int s) {
    const auto& ctx = core::Context::Background();
    auto se = NewSenderEmail(env, address(s), domain(s), account(s), 1 + s % 3);
    auto got = se->RateLimited(ctx, constants::PeriodLastHour);
    if (!got) {
        std::fprintf(stderr, "decision: %s\n", got.error().Message().c_str());
        return false;
    }
    if (auto st = se->IncrementHamMessages(ctx); !st) {
        std::fprintf(stderr, "ham count: %s\n", st.error().Message().c_str());
        return false;
    }
    return true;
}

void run(int threads, bool cacheOn, int decisions) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vq-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::exit(1);
    std::string root = tmpl;
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    core::WaitGroup wg;
    auto opened = db::Open(ctx, wg, root, "quarantine.db", "", "am.db", "", 0, 0, nullptr);
    if (!opened) die("init", opened.error());
    const std::shared_ptr<db::Databases> dbs = *opened;
    {
        auto clock = core::SystemClock();
        serverlimits::CachedServerLimits limits(dbs->AM(), clock);
        if (auto st = limits.sync(); !st) die("server limits", st.error());
        SoCache cache([cacheOn] { return cacheOn; }, clock);
        aggregator::AggregationCache aggregations(clock);
        auto env = std::make_shared<const Env>(Env{dbs->AM(), clock, &limits, &cache, &aggregations});

        for (int s = 0; s < kSenders; ++s)
            if (!decide(env, s)) std::exit(1);

        std::vector<std::vector<uint32_t>> us(threads);
        std::atomic<int> next{0};
        auto t0 = Steady::now();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (int i; (i = next.fetch_add(1)) < decisions;) {
                    auto start = Steady::now();
                    if (!decide(env, (i * 7919) % kSenders)) std::exit(1);
                    us[t].push_back(static_cast<uint32_t>(
                        std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - start).count()));
                }
            });
        for (auto& w : workers) w.join();
        double secs = std::chrono::duration<double>(Steady::now() - t0).count();
        const benchload::Latencies lat(us);
        auto at = [&](double q) { return lat.Ms(q) * 1000.0; };  // microseconds
        std::printf("%d thread(s), cache %-3s  %7.0f decisions/s   p50 %7.0f us   p99 %7.0f us   (%zu decisions)\n",
                    threads, cacheOn ? "on" : "off", static_cast<double>(lat.Count()) / secs, at(0.5), at(0.99),
                    lat.Count());
        std::fflush(stdout);
    }
    cancel();
    wg.Wait();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace

int main(int argc, char** argv) {
    int decisions = argc > 1 ? std::atoi(argv[1]) : 8000;
    if (decisions <= 0) decisions = 8000;
    instr::log::InitLogger("warn", false, {"stderr"});
    for (int threads : {1, 8})
        for (bool cacheOn : {true, false}) run(threads, cacheOn, decisions);
    return 0;
}
