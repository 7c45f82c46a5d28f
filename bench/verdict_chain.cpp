// The verdict chain in-process, as the verdict route runs it: Tessarin::Analyze with all six
// plugins (whitelist, rate, spbl, pbl, age, burst) over outgoing messages of 1,000 distinct
// senders (100 accounts of one domain each, numbered as the verdict route's load client numbers
// them), each counted as ham, with a limit of 450 messages an hour per sender e-mail that
// nobody reaches during a run, on a real WAL database opened by
// db::Open in a scratch folder, a fresh one per run. Every run first gives each sender one
// verdict, untimed, so the rows exist and the sender-object cache (when on) is warm, then runs
// N threads for the given time. Runs at 1 and 8 threads with the cache on and off and prints
// verdicts/s, the median, the 99th percentile and the slowest verdict. Pin it as the service
// is pinned:
//
//   taskset -c 0,1 build/bench/bench_verdict_chain [seconds per run, default 10] [threads,...]
//                  [read connections, default 16 as the verdict route's benchmark configures]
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

#include "activitymonitor/tessarin/tessarin.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/waitgroup.h"
#include "db/db.h"
#include "helpers/strings.h"
#include "instr/log/log.h"
#include "models/am/sender_object.h"
#include "notifications/notifier.h"

using namespace vq;
using namespace vq::models::am;
namespace tessarin = vq::activitymonitor::tessarin;
namespace v1 = vq::activitymonitor::generated::api::v1;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kSenders = 1000, kAccounts = 100;
constexpr int64_t kSenderLimit = 450;

[[noreturn]] void die(const std::string& what, const core::Error& err) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Message().c_str());
    std::exit(1);
}

v1::TessarinReq request(int s) {
    std::string domain = fmt::format("d{}.example.com", s % kAccounts);
    std::string address = fmt::format("user{}@{}", s, domain);
    v1::TessarinReq r;
    r.Accounts = {{fmt::format("acct{}", s % kAccounts), {{domain, address}}}};
    r.AuthName = address;
    r.RcptEmails = {"rcpt@example.net"};
    r.RcptCount = 1;
    return r;
}

struct Result {
    double rate = 0, p50 = 0, p99 = 0, max = 0;
    size_t verdicts = 0;
};

Result run(int threads, bool cacheOn, std::chrono::duration<double> length, int readConns) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vq-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::exit(1);
    const std::string root = tmpl;
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    core::WaitGroup wg;
    auto opened = db::Open(ctx, wg, root, "quarantine.db", "", "am.db", "", readConns, readConns, nullptr);
    if (!opened) die("init", opened.error());
    const std::shared_ptr<db::Databases> dbs = *opened;
    Result out;
    {
        auto clock = core::SystemClock();
        serverlimits::CachedServerLimits limits(dbs->AM(), clock);
        if (auto st = limits.sync(); !st) die("server limits", st.error());
        if (auto st = limits.UpdateServerLimits(ctx, {.SenderEmail = kSenderLimit}); !st) die("limits", st.error());
        SoCache cache([cacheOn] { return cacheOn; }, clock);
        aggregator::AggregationCache aggregations(clock);
        auto env = std::make_shared<const Env>(Env{dbs->AM(), clock, &limits, &cache, &aggregations});
        notifications::NoOpNotifier notifier;
        tessarin::PluginDeps deps{env, &notifier, [](const core::Error&) {}};
        auto chain = tessarin::NewTessarin({"whitelist", "rate", "spbl", "pbl", "age", "burst"}, deps);
        if (!chain) die("chain", chain.error());

        std::vector<v1::TessarinReq> requests;
        for (int s = 0; s < kSenders; ++s) requests.push_back(request(s));
        std::atomic<uint64_t> mtaSeq{0};
        auto verdict = [&](int s) {
            auto rctx = WithMTAID(core::Context::Background(), fmt::format("bench-{}", mtaSeq.fetch_add(1)));
            if (auto got = (*chain)->Analyze(rctx, requests[s]); !got) die("verdict", got.error());
        };
        for (int s = 0; s < kSenders; ++s) verdict(s);

        std::vector<std::vector<uint32_t>> us(threads);
        std::atomic<bool> stop{false};
        auto t0 = Steady::now();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                us[t].reserve(1 << 20);
                // Each thread walks the senders from its own offset with a step that visits all.
                for (uint64_t i = static_cast<uint64_t>(t) * 137; !stop.load(std::memory_order_relaxed); ++i) {
                    auto start = Steady::now();
                    verdict(static_cast<int>((i * 7919) % kSenders));
                    us[t].push_back(static_cast<uint32_t>(
                        std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - start).count()));
                }
            });
        std::this_thread::sleep_for(length);
        stop = true;
        for (auto& w : workers) w.join();
        double secs = std::chrono::duration<double>(Steady::now() - t0).count();
        const benchload::Latencies lat(us);
        auto at = [&](double q) { return lat.Ms(q) * 1000.0; };  // microseconds
        out = {static_cast<double>(lat.Count()) / secs, at(0.5), at(0.99), at(1.0), lat.Count()};
    }
    cancel();
    wg.Wait();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    if (seconds <= 0) seconds = 10;
    std::vector<int> threadCounts{1, 8};
    if (argc > 2) {
        threadCounts.clear();
        for (const auto& t : helpers::Split(argv[2], ',')) threadCounts.push_back(std::max(1, std::atoi(t.c_str())));
    }
    const int readConns = argc > 3 ? std::atoi(argv[3]) : 16;
    instr::log::InitLogger("warn", false, {"stderr"});
    for (int threads : threadCounts)
        for (bool cacheOn : {true, false}) {
            auto r = run(threads, cacheOn, std::chrono::duration<double>(seconds), readConns);
            std::printf("%d thread(s), cache %-3s  %7.0f verdicts/s   p50 %6.0f us   p99 %6.0f us   max %7.0f us   "
                        "(%zu verdicts)\n",
                        threads, cacheOn ? "on" : "off", r.rate, r.p50, r.p99, r.max, r.verdicts);
            std::fflush(stdout);
        }
    return 0;
}
