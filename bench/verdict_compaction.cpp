// Verdict latency while the service's background work holds the activity database: the
// cleaner's compaction (VACUUM, truncating checkpoint, PRAGMA optimize) and the hourly and daily
// aggregation jobs, against the built service on a large seeded database, pinned to two cores,
// or saturating every core of the machine.
//
//   cmake --build build --target bench_verdict_compaction && build/bench/bench_verdict_compaction
//
// Pinned (the default) the service has cores 0 and 1 and the client 4-7, so that the client's
// work takes nothing from the service's. Unpinned (SERVICE_CPUS=all, LOAD_CPUS=all) both share
// every core, as on a busy mail host, and the verdict path runs at whatever the whole machine
// gives it; a 45 s baseline without the cleaner that way:
//
//   RUNS=B B_SECONDS=45 SERVICE_CPUS=all LOAD_CPUS=all SO_CACHE=on build/bench/bench_verdict_compaction
//
// The seed. Both databases are migrated by the library's db::Init, then the activity database
// is filled through the SQLite C API in big transactions:
//   - the sender objects of the verdicts (SENDERS sender e-mails: 1,000 of 100 domains and 100
//     accounts, or 5,000 of 500 domains and 200 accounts; named as the requests name them, rows
//     linked as the service links them), so that every verdict finds a known sender;
//   - SEED_ROWS raw so_stats rows, three per message (sender, domain, account) as a verdict
//     writes them, spread evenly over the last 26 hours (one message in 20 spam): the cleaner's
//     own clean-up only deletes rows older than 27 hours, so it finds none;
//   - the hourly rows of today's hours that a fold would have made, and 28 days of daily rows;
//   - FREE_ROWS more raw rows of a month ago, inserted first and deleted at the end, so that
//     the compaction has free pages to give back, as after an aggregation's delete.
// The sender e-mail limit is set far above what a run sends, so that the rate plugin counts
// every verdict and limits none. The seed is kept under SEED_CACHE keyed by the row counts and
// the numbers of senders, domains and accounts, and used again for SEED_MAX_AGE minutes (its
// rows age with it); every run starts from a copy.
//
// The runs, each on a fresh copy with CONNS keep-alive connections sending verdicts of all the
// seeded senders in turn with all six plugins, each its next as soon as the answer is in, from the moment
// the service answers:
//   A "compaction": TQ_PROCESSES_TO_RUN=apiServer,cleaner with cleaner.optimizedbinterval
//     OPTIMIZE_INTERVAL. The cleaner compacts 1 s after it starts and then that long after the
//     end of each compaction; its cleaning cycle comes once, 10 s after the start (an interval
//     of 24 h puts the next one, and the daily folder pass, out of reach), and has nothing to do
//     on this seed. The load lasts until COMPACTIONS compactions have ended after the warm-up,
//     plus TAIL_SECONDS. The cleaner logs "start cleaner", "db optimized" after each
//     compaction and "failed to optimize dbs" when one fails, but nothing when one begins: a
//     compaction's start is its due time (1 s after "start cleaner", then the interval after the
//     previous end) or the end of a cleaning cycle ("cleaning finished") that held it up.
//   B "baseline": TQ_PROCESSES_TO_RUN=apiServer, as long as A.
//   C "aggregation": the copy's hourly rows and its daily rows of the last 26 hours deleted, so
//     that a day of raw rows waits to be folded; TQ_PROCESSES_TO_RUN=apiServer,aggregation.
//     Each job runs 10 s after its "job started" line; its run ends with "next run scheduled"
//     (or "job <name> finished with error"). These are debug lines, the only ones a successful
//     run writes, so this run logs at debug level (which also writes a few lines per verdict);
//     the load lasts until every job's first run has ended, plus TAIL_SECONDS.
// A run ends at MAX_SECONDS in any case. The verdicts answered within a run's first
// WARMUP_SECONDS are left out of its figures (their count and max are printed): a fresh service
// pays one-time costs then, a few hundred milliseconds for the first verdicts, with no
// background work. One answered later counts whenever it was sent.
//
// It prints the seed (rows, file size, free pages), then per run: verdicts, rate, p50, p99,
// p99.9, max, verdicts over 100 ms (how many overlapped a compaction or job run, and in which
// seconds of the run they were sent), non-200 answers, broken connections, the service's peak
// RSS (VmHWM), the compactions or job runs with their times (times in seconds after the load
// started), the rows the jobs changed, and the warnings and errors that the service logged under
// the load; then the counting writer's figures, from the "counting writer stopped" line that the
// service logs when it is stopped (SIGTERM) after the load: the counts it committed (those of
// the whole load, warm-up included, and the ones still queued when the stop came) and their rate
// over the load, against the verdicts answered with 200 in the same time, and its peak queue in counts and bytes
// with each as a share of the queue's bounds (kWriterMaxCounts, kWriterMaxBytes: verdicts wait for
// room past either); then a summary (A and B: max, all under 100 ms, p99 of A / p99 of B, target
// under 2; C: max and verdicts over 100 ms; the peak RSS and peak counting queue of each run).
//
// Environment (defaults in brackets):
//   SERVICE_CPUS [0,1] the service's cores, "all" (or set empty) starts it without taskset on
//     every core; LOAD_CPUS [4-7] this process's and its clients', "all" every core;
//   SENDERS [1000] the sender e-mails of the seed and the verdicts: 1000 (100 domains, 100
//     accounts) or 5000 (500 domains, 200 accounts);
//   SEED_ROWS [3000000] raw rows kept; FREE_ROWS [SEED_ROWS / 3] rows inserted and deleted;
//   SEED_CACHE [<tmp>/vq-bench-compaction-seeds] where seeds are kept, "none" seeds afresh and
//     keeps nothing; SEED_MAX_AGE [30] minutes a kept seed is used for;
//   CONNS [8] connections; OPTIMIZE_INTERVAL [15] seconds; COMPACTIONS [2] to wait for in A;
//   TAIL_SECONDS [3] of load after the awaited work; MAX_SECONDS [150] per run;
//   WARMUP_SECONDS [2]; B_SECONDS [30] B's length when A does not run (RUNS=B alone), at most
//     MAX_SECONDS;
//   RUNS [ABC] the runs, any of the letters; SO_CACHE [off] "on" sets senderobject.cacheenabled;
//   LOG_LEVEL [info] the level of A and B (debug shows what C's logging costs);
//   KEEP [unset] "1" keeps the runs' folders and logs and prints where.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "am_seed.h"
#include "cron/cron.h"
#include "instr/log/log.h"
#include "service_log.h"
#include "verdict_service.h"

using namespace benchverdict;

namespace {

constexpr double kSlowMs = 100;
constexpr auto kPoll = std::chrono::milliseconds(50);
// The counting writer's queue bounds as the service has them (CountingWriter::Options).
constexpr int64_t kWriterMaxCounts = 1000000;
constexpr int64_t kWriterMaxBytes = int64_t{128} << 20;

// The seed sizes SENDERS chooses from.
constexpr SenderSet kSenderSets[] = {{1000, 100, 100}, {5000, 500, 200}};

int64_t envInt(const char* name, int64_t def) {
    const std::string v = Env(name, "");
    return v.empty() ? def : std::atoll(v.c_str());
}

double envDouble(const char* name, double def) {
    const std::string v = Env(name, "");
    return v.empty() ? def : std::atof(v.c_str());
}

// A piece of background work, in seconds after the load started.
struct Window {
    std::string name;
    double start = 0, end = 0;
    bool ok = true;
    std::string detail;
};

double secondsAfter(int64_t ms, Wall::time_point origin) {
    const int64_t o = std::chrono::duration_cast<std::chrono::milliseconds>(origin.time_since_epoch()).count();
    return static_cast<double>(ms - o) / 1000.0;
}

// The compactions the cleaner logged, and its cleaning cycles.
std::vector<Window> compactions(const std::vector<LogLine>& lines, Wall::time_point origin, double interval,
                                std::vector<Window>* cleanings = nullptr) {
    std::vector<Window> out;
    std::optional<double> due, cleaningStart, lastCleaningEnd;
    for (const auto& l : lines) {
        const double t = secondsAfter(l.ms, origin);
        if (l.msg == "start cleaner") {
            due = t + 1.0;  // the cleaner's first compaction comes a second after its start
        } else if (l.msg == "cleaning started") {
            cleaningStart = t;
        } else if (l.msg == "cleaning finished") {
            lastCleaningEnd = t;
            if (cleanings) cleanings->push_back({"cleaning", cleaningStart.value_or(t), t, true, l.fields});
        } else if (due && (l.msg == "db optimized" || l.msg == "failed to optimize dbs")) {
            double start = *due;
            // A cleaning cycle that was due first, or ran past the due time, held it up.
            if (lastCleaningEnd && *lastCleaningEnd > start && *lastCleaningEnd <= t) start = *lastCleaningEnd;
            Window w{"compaction", start, t, l.msg == "db optimized", l.fields};
            out.push_back(w);
            due = t + interval;
        }
    }
    return out;
}

constexpr const char* kJobs[] = {"dailyAggregation", "hourlyAggregation", "scriptTrackingAggregation"};

// Each job's first run: the scheduler's first delay after its "job started", to its "next run
// scheduled" or its error.
std::vector<Window> jobRuns(const std::vector<LogLine>& lines, Wall::time_point origin) {
    std::vector<Window> out;
    for (const char* job : kJobs) {
        const std::string quoted = fmt::format("\"{}\"", job);
        std::optional<double> started;
        for (const auto& l : lines) {
            const double t = secondsAfter(l.ms, origin);
            if (l.msg == "job started" && l.fields.find(quoted) != std::string::npos) started = t;
            const bool failed = l.msg == fmt::format("job {} finished with error", job);
            if (started && (failed || (l.msg == "next run scheduled" && l.fields.find(quoted) != std::string::npos))) {
                const double delay = std::chrono::duration<double>(vq::cron::kFirstRunDelay).count();
                out.push_back({job, *started + delay, t, !failed, failed ? l.fields : ""});
                break;
            }
        }
    }
    return out;
}

// --- one run ---

struct Figures {
    std::string name;
    size_t count = 0;
    double seconds = 0, rate = 0, p50 = 0, p99 = 0, p999 = 0, max = 0;
    double loadSeconds = 0;  // the whole load, warm-up included
    long slow = 0, slowInWindows = 0, non200 = 0, broken = 0;
    long warmupCount = 0;  // left out of the figures
    double warmupMax = 0;
    std::map<int, int> slowBySecond;  // by the second of the run their request was sent in
    long peakRssKiB = 0;
    std::vector<Window> windows, cleanings;
    std::vector<std::string> problems;  // the service's warnings and errors under the load, each once
    std::map<std::string, int64_t> rowsAffected;  // "<table> <operation>" of the debug lines
    // The whole load's answers, warm-up included, to set against the counting writer's.
    long answered = 0, answered200 = 0;
    // The counting writer's "counting writer stopped" line, when the service wrote it.
    bool writerStopped = false;
    int64_t committed = 0, peakQueued = 0, peakQueuedBytes = 0;
    int exitStatus = 0;  // the service's wait status
};

// The figures of the verdicts answered after the warm-up: a fresh service's first verdicts take
// up to a few hundred milliseconds on this seed with no background work running, which says
// nothing about the background work. A verdict that a compaction holds past the warm-up counts,
// so no stall that outlasts the warm-up is hidden.
Figures summarise(const std::string& name, const LoadResult& r, std::vector<Window> windows, double warmup) {
    Figures f;
    f.name = name;
    std::vector<std::vector<uint32_t>> measured(r.latencyUs.size());
    for (size_t c = 0; c < r.latencyUs.size(); ++c)
        for (size_t i = 0; i < r.latencyUs[c].size(); ++i) {
            const double from = r.sentAtMs[c][i] / 1000.0;
            const double ms = r.latencyUs[c][i] / 1000.0;
            const double to = from + ms / 1000.0;
            if (to < warmup) {
                ++f.warmupCount;
                f.warmupMax = std::max(f.warmupMax, ms);
                continue;
            }
            measured[c].push_back(r.latencyUs[c][i]);
            if (ms <= kSlowMs) continue;
            ++f.slow;
            ++f.slowBySecond[static_cast<int>(from)];
            for (const auto& w : windows)
                if (from <= w.end && to >= w.start) {
                    ++f.slowInWindows;
                    break;
                }
        }
    const benchload::Latencies all(measured);
    f.count = all.Count();
    f.loadSeconds = r.seconds;
    f.seconds = std::max(0.0, r.seconds - warmup);  // the answers counted came in this long
    f.rate = f.seconds > 0 ? static_cast<double>(f.count) / f.seconds : 0.0;
    f.p50 = all.Ms(0.50);
    f.p99 = all.Ms(0.99);
    f.p999 = all.Ms(0.999);
    f.max = all.Ms(1.0);
    f.non200 = r.non200;
    f.broken = r.broken;
    for (const auto& l : r.latencyUs) f.answered += static_cast<long>(l.size());
    f.answered200 = f.answered - r.non200;
    f.windows = std::move(windows);
    return f;
}

void print(const Figures& f, const char* windowKind) {
    std::printf("  warm-up: %ld verdicts answered in it, max %.1f ms, left out of the figures\n", f.warmupCount,
                f.warmupMax);
    std::printf("  %zu verdicts in %.1f s: %.0f/s  p50 %.2f ms  p99 %.2f ms  p99.9 %.2f ms  max %.1f ms\n", f.count,
                f.seconds, f.rate, f.p50, f.p99, f.p999, f.max);
    const std::string overlapping =
        *windowKind ? fmt::format(" ({} overlapping a {})", f.slowInWindows, windowKind) : "";
    std::printf("  over %.0f ms: %ld%s  non-200 (whole run): %ld  broken connections: %ld  peak RSS %.1f MiB\n",
                kSlowMs, f.slow, overlapping.c_str(), f.non200, f.broken, static_cast<double>(f.peakRssKiB) / 1024);
    if (!f.slowBySecond.empty()) {
        std::string bySecond;
        for (const auto& [sec, n] : f.slowBySecond) bySecond += fmt::format(" {}:{}", sec, n);
        std::printf("  over %.0f ms by the second they were sent in (second:count):%s\n", kSlowMs, bySecond.c_str());
    }
    for (size_t i = 0; i < f.windows.size(); ++i) {
        const Window& w = f.windows[i];
        const std::string what = w.name == "compaction" ? fmt::format("compaction {}", i + 1) : w.name + " first run";
        std::printf("  %s: from %.2f s to %.2f s, %.2f s%s%s\n", what.c_str(), w.start, w.end, w.end - w.start,
                    w.ok ? "" : ", FAILED: ", w.ok ? "" : w.detail.c_str());
    }
    if (f.writerStopped) {
        const double perSecond = f.loadSeconds > 0 ? 1.0 / f.loadSeconds : 0.0;
        std::printf("  counting writer: %lld counts committed for %ld verdicts answered with 200 (whole run, warm-up "
                    "included): %.0f counts/s against %.0f verdicts/s over %.1f s\n",
                    static_cast<long long>(f.committed), f.answered200, static_cast<double>(f.committed) * perSecond,
                    static_cast<double>(f.answered200) * perSecond, f.loadSeconds);
        std::printf("  counting writer peak queue: %lld counts (%.2f%% of %lld), %.2f MiB (%.2f%% of %.0f MiB)\n",
                    static_cast<long long>(f.peakQueued), 100.0 * static_cast<double>(f.peakQueued) / kWriterMaxCounts,
                    static_cast<long long>(kWriterMaxCounts), MiB(f.peakQueuedBytes),
                    100.0 * static_cast<double>(f.peakQueuedBytes) / kWriterMaxBytes, MiB(kWriterMaxBytes));
    } else {
        std::printf("  counting writer: no \"counting writer stopped\" line in the service log\n");
    }
    if (!WIFEXITED(f.exitStatus) || WEXITSTATUS(f.exitStatus) != 0)
        std::printf("  service stop: wait status %d, not exit status 0\n", f.exitStatus);
    for (const auto& w : f.cleanings)
        std::printf("  cleaning cycle: from %.2f s to %.2f s, %.2f s\n", w.start, w.end, w.end - w.start);
    if (!f.rowsAffected.empty()) {
        std::string rows;
        for (const auto& [what, n] : f.rowsAffected)
            if (n != 0) rows += fmt::format("{}{} {}", rows.empty() ? "" : ", ", what, n);
        std::printf("  rows the jobs changed: %s\n", rows.c_str());
    }
    for (size_t i = 0; i < f.problems.size() && i < 5; ++i) std::printf("  service log: %s\n", f.problems[i].c_str());
    if (f.problems.size() > 5)
        std::printf("  service log: ... %zu kinds of warnings and errors in all\n", f.problems.size());
    std::fflush(stdout);
}

struct Settings {
    std::string cpus;  // "all": every core
    SenderSet senders;
    int conns = 8;
    double optimizeInterval = 15, tail = 3, maxSeconds = 150;
    int compactions = 2;
    bool soCache = false;
    std::string logLevel = "info";  // of runs A and B
    double warmup = 2;
};

enum class Mode { Compaction, Baseline, Aggregation };

Figures run(Mode mode, const Seed& seed, const std::string& dir, const Settings& st, double fixedSeconds) {
    ServiceConfig cfg;
    cfg.binary = VQ_BINARY;
    cfg.dir = dir;
    cfg.cpus = st.cpus;
    cfg.cache = st.soCache;
    cfg.logLevel = st.logLevel;
    // The cleaner's cleaning cycle comes 10 s after its start whatever the interval; a day
    // keeps the next one and the daily folder pass out of every run.
    cfg.cleanerInterval = "24h";
    cfg.cleanerFactor = "1";
    CopySeed(seed, StorageRoot(cfg));
    const char* name = "A compaction";
    if (mode == Mode::Compaction) {
        cfg.processes = "apiServer,cleaner";
        cfg.optimizeDBInterval = fmt::format("{}ms", static_cast<int64_t>(st.optimizeInterval * 1000));
    } else if (mode == Mode::Baseline) {
        name = "B baseline";
    } else {
        name = "C aggregation";
        cfg.processes = "apiServer,aggregation";
        cfg.logLevel = "debug";
        Sqlite db(StorageRoot(cfg) + "/am.db");
        const std::string from = UTCText(seed.info.seededAt - kRawSpan, "%Y-%m-%d");
        for (const char* prefix : {"so_accounts", "so_domains", "so_sender_emails", "so_scripts"}) {
            db.Exec(fmt::format("DELETE FROM {}_stat_hourly", prefix));
            db.Exec(fmt::format("DELETE FROM {}_stat_daily WHERE day >= '{}'", prefix, from));
        }
    }
    std::printf("\nrun %s (TQ_PROCESSES_TO_RUN=%s, log level %s%s)\n", name, cfg.processes.c_str(),
                cfg.logLevel.c_str(),
                mode == Mode::Compaction ? fmt::format(", optimizedbinterval {}", cfg.optimizeDBInterval).c_str() : "");
    std::fflush(stdout);

    std::set<std::string> keepDebug;
    if (mode == Mode::Aggregation)
        keepDebug = {"job started", "next run scheduled", "operation result",
                     "daily aggregation: hourly aggregation finished successfully"};
    LogTail tail(dir + "/service.log", keepDebug);
    Service s = Start(cfg);
    Load load(s.port, st.conns, Kind::Verdict, st.senders);
    const Wall::time_point origin = Wall::now() - (Clock::now() - load.Started());

    auto windowsNow = [&](const std::vector<LogLine>& lines, std::vector<Window>* cleanings = nullptr) {
        if (mode == Mode::Compaction) return compactions(lines, origin, st.optimizeInterval, cleanings);
        if (mode == Mode::Aggregation) return jobRuns(lines, origin);
        return std::vector<Window>{};
    };
    auto after = [](double seconds) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    std::optional<Clock::time_point> stopAt;
    if (mode == Mode::Baseline) stopAt = load.Started() + after(fixedSeconds);
    const auto cap = load.Started() + after(st.maxSeconds);
    while (Clock::now() < cap && (!stopAt || Clock::now() < *stopAt)) {
        std::this_thread::sleep_for(kPoll);
        if (stopAt) continue;
        const auto w = windowsNow(tail.Lines());
        size_t enough = mode == Mode::Compaction ? static_cast<size_t>(st.compactions) : std::size(kJobs);
        // A compaction counts once it has ended after the warm-up: some of it was measured.
        size_t counted = mode == Mode::Compaction
                             ? static_cast<size_t>(std::count_if(w.begin(), w.end(),
                                                                 [&](const Window& x) { return x.end > st.warmup; }))
                             : w.size();
        if (counted >= enough) stopAt = Clock::now() + after(st.tail);
    }
    if (!stopAt)
        std::printf("  stopped at MAX_SECONDS (%.0f s) before the background work it waits for\n", st.maxSeconds);
    LoadResult r = load.Stop();
    const long peak = PeakRssKiB(s.pid);
    // The counting writer logs its totals once its stop has committed what was queued.
    const int exitStatus = Stop(s);
    tail.Stop();

    const auto lines = tail.Lines();
    std::vector<Window> cleanings;
    Figures f = summarise(name, r, windowsNow(lines, &cleanings), st.warmup);
    f.cleanings = std::move(cleanings);
    f.peakRssKiB = peak;
    f.exitStatus = exitStatus;
    if (auto w = LastLine(lines, "counting writer stopped")) {
        f.writerStopped = true;
        f.committed = std::atoll(LogField(*w, "committed").c_str());
        f.peakQueued = std::atoll(LogField(*w, "peakQueued").c_str());
        f.peakQueuedBytes = std::atoll(LogField(*w, "peakQueuedBytes").c_str());
    }
    // The warnings of start-up (no telemetry files, no package tool) and of the stop are those of
    // every run on a bench machine; what came while the load ran is worth a look.
    const double loadEnd = r.seconds;
    std::map<std::string, int> problems;
    for (const auto& l : lines) {
        const double t = secondsAfter(l.ms, origin);
        if ((l.level == "WARN" || l.level == "ERROR" || l.level == "DPANIC" || l.level == "FATAL") && t >= 0 &&
            t <= loadEnd)
            ++problems[l.level + " " + l.msg + (l.fields.empty() ? "" : " " + l.fields.substr(0, 160))];
        if (l.msg == "operation result")
            f.rowsAffected[LogField(l, "tableName") + " " + LogField(l, "operation")] +=
                std::atoll(LogField(l, "rowsAffected").c_str());
    }
    for (const auto& [text, n] : problems) f.problems.push_back(n > 1 ? fmt::format("{} (x{})", text, n) : text);
    print(f, mode == Mode::Aggregation ? "job run" : mode == Mode::Compaction ? "compaction" : "");
    return f;
}

}  // namespace

int main() {
    const int64_t rows = std::max<int64_t>(3, envInt("SEED_ROWS", 3000000));
    const int64_t freeRows = std::max<int64_t>(0, envInt("FREE_ROWS", rows / 3));
    Settings st;
    // Set empty, SERVICE_CPUS unpins as "all" does; unset, it keeps the pinned default.
    const char* serviceCpus = std::getenv("SERVICE_CPUS");
    st.cpus = !serviceCpus ? "0,1" : AllCpus(serviceCpus) ? "all" : serviceCpus;
    const int64_t senders = envInt("SENDERS", 1000);
    const auto set = std::find_if(std::begin(kSenderSets), std::end(kSenderSets),
                                  [&](const SenderSet& s) { return s.senders == senders; });
    if (set == std::end(kSenderSets)) {
        std::fprintf(stderr, "SENDERS must be 1000 or 5000, not %lld\n", static_cast<long long>(senders));
        return 1;
    }
    st.senders = *set;
    st.conns = static_cast<int>(std::max<int64_t>(1, envInt("CONNS", 8)));
    st.optimizeInterval = std::max(1.0, envDouble("OPTIMIZE_INTERVAL", 15));
    st.compactions = static_cast<int>(std::max<int64_t>(1, envInt("COMPACTIONS", 2)));
    st.tail = std::max(0.0, envDouble("TAIL_SECONDS", 3));
    st.maxSeconds = std::max(1.0, envDouble("MAX_SECONDS", 150));
    st.soCache = Env("SO_CACHE", "off") == "on";
    st.logLevel = Env("LOG_LEVEL", "info");
    st.warmup = std::max(0.0, envDouble("WARMUP_SECONDS", 2));
    const std::string runs = Env("RUNS", "ABC");
    const bool keep = Env("KEEP", "") == "1";
    const std::string loadCpus = Env("LOAD_CPUS", "4-7");
    if (!PinSelf(loadCpus)) std::fprintf(stderr, "could not pin the client to %s\n", loadCpus.c_str());
    const auto cpusText = [](const std::string& cpus) {
        return AllCpus(cpus) ? fmt::format("all {} cores", std::thread::hardware_concurrency()) : cpus;
    };
    // The migrations this process runs to prepare the seed log only failures.
    vq::instr::log::InitLogger("error", false, {"stderr"});

    const std::string work = (fs::temp_directory_path() / fmt::format("vq-bench-compaction-{}", ::getpid())).string();
    fs::create_directories(work);
    std::printf("POST /tessarin over TCP during the service's background work: %d senders of %d domains and %d "
                "accounts, plugins whitelist,rate,spbl,pbl,age,burst, %d connections, service on cpus %s, client on "
                "%s\n",
                st.senders.senders, st.senders.domains, st.senders.accounts, st.conns, cpusText(st.cpus).c_str(),
                cpusText(loadCpus).c_str());
    std::fflush(stdout);
    SeedCache cache;
    cache.dir = Env("SEED_CACHE", (fs::temp_directory_path() / "vq-bench-compaction-seeds").string());
    if (cache.dir == "none") cache.dir.clear();
    cache.maxAgeSeconds = envInt("SEED_MAX_AGE", 30) * 60;
    Seed seed = ObtainSeed(rows, freeRows, st.senders, cache, work);
    seed.info.fileBytes = FileSize(seed.root + "/am.db");
    std::printf("seed%s: %lld raw so_stats rows over the last 26 h, %lld hourly and %lld daily rows, %lld rows "
                "inserted and deleted; am.db %.1f MiB, %.1f MiB of it free pages; seeded in %.1f s%s\n",
                seed.cached ? " (cached)" : "", static_cast<long long>(seed.info.rawRows),
                static_cast<long long>(seed.info.hourlyRows), static_cast<long long>(seed.info.dailyRows),
                static_cast<long long>(seed.info.freedRows), MiB(seed.info.fileBytes), MiB(seed.info.freeBytes),
                seed.info.seconds,
                seed.cached ? fmt::format(", {} min ago", (UnixNow() - seed.info.seededAt) / 60).c_str() : "");
    std::fflush(stdout);

    std::optional<Figures> a, b, c;
    if (runs.find('A') != std::string::npos) a = run(Mode::Compaction, seed, work + "/a", st, 0);
    if (runs.find('B') != std::string::npos)
        b = run(Mode::Baseline, seed, work + "/b", st, a ? a->loadSeconds : std::max(1.0, envDouble("B_SECONDS", 30)));
    if (runs.find('C') != std::string::npos) c = run(Mode::Aggregation, seed, work + "/c", st, 0);

    std::printf("\nsummary\n");
    if (a && b) {
        std::printf("  max latency: A %.1f ms, B %.1f ms; every verdict under %.0f ms: A %s, B %s\n", a->max, b->max,
                    kSlowMs, a->slow == 0 ? "yes" : "no", b->slow == 0 ? "yes" : "no");
        std::printf("  p99 A / p99 B: %.2f (%.2f ms / %.2f ms; target under 2)\n", b->p99 > 0 ? a->p99 / b->p99 : 0.0,
                    a->p99, b->p99);
    }
    if (a) {
        std::printf("  A: %zu compactions", a->windows.size());
        for (const auto& w : a->windows) std::printf(" %.2fs%s", w.end - w.start, w.ok ? "" : "(failed)");
        std::printf("\n");
    }
    if (c) {
        std::printf("  C: max latency %.1f ms, verdicts over %.0f ms: %ld;", c->max, kSlowMs, c->slow);
        for (const auto& w : c->windows)
            std::printf(" %s %.2fs%s", w.name.c_str(), w.end - w.start, w.ok ? "" : "(failed)");
        std::printf("\n");
    }
    std::string peaks;
    for (const auto* f : {&a, &b, &c})
        if (*f)
            peaks += fmt::format(" {} {:.1f} MiB", (*f)->name.substr(0, 1),
                                 static_cast<double>((*f)->peakRssKiB) / 1024);
    std::printf("  peak RSS:%s\n", peaks.c_str());
    std::string queues;
    for (const auto* f : {&a, &b, &c})
        if (*f && (*f)->writerStopped)
            queues += fmt::format(" {} {} counts ({:.2f}%), {:.2f} MiB ({:.2f}%)", (*f)->name.substr(0, 1),
                                  (*f)->peakQueued, 100.0 * static_cast<double>((*f)->peakQueued) / kWriterMaxCounts,
                                  MiB((*f)->peakQueuedBytes),
                                  100.0 * static_cast<double>((*f)->peakQueuedBytes) / kWriterMaxBytes);
    if (!queues.empty()) std::printf("  peak counting queue:%s\n", queues.c_str());

    if (keep) {
        std::printf("runs kept in %s\n", work.c_str());
    } else {
        std::error_code ec;
        fs::remove_all(work, ec);
    }
    return 0;
}
