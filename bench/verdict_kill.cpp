// What a verdict's answer promises about its counts when the service ends under full load: the
// built service with 8 keep-alive connections of verdicts (1,000 senders, all six plugins, the
// sender-object cache off), ended by SIGKILL (RUNS times) and by SIGTERM. After each end it
// counts the verdicts that were answered 200 and the counts of them that the activity database
// holds (the rows of the sender e-mails: one per counted verdict), and prints what was lost, also
// as milliseconds of verdicts at the run's rate (answered over the time from the load's start to
// the signal). A SIGTERM must lose nothing; a SIGKILL loses what the counting writer had queued
// and not committed.
//
//   cmake --build build --target bench_verdict_kill && build/bench/bench_verdict_kill
//   MODE=compaction SERVICE_CPUS=all LOAD_CPUS=all build/bench/bench_verdict_kill
//
// MODE=plain (the default): TQ_PROCESSES_TO_RUN=apiServer on a fresh database, ended after
// LOAD_SECONDS of load; the kills at moments spread over the second after that, so that a kill
// meets the writer at any point of its cycle; then two SIGTERMs at LOAD_SECONDS.
//
// MODE=compaction: each run on a fresh copy of bench_verdict_compaction's seeded activity
// database (bench/am_seed.h: SEED_ROWS raw rows, FREE_ROWS of free pages, ~500 MiB at the
// defaults), TQ_PROCESSES_TO_RUN=apiServer,cleaner with cleaner.optimizedbinterval
// OPTIMIZE_INTERVAL, so that the cleaner compacts (VACUUM, truncating checkpoint, optimize) 1 s
// after its "start cleaner" line and again that long after each compaction's end. A compaction
// holds the write connection for seconds and the counting writer queues meanwhile, so this is
// where a SIGKILL loses most. The load starts once the service answers; each signal comes a
// fixed delay into the first compaction, timed from the "start cleaner" line of the service's
// log: the kills KILL_AFTER to KILL_AFTER + KILL_SPREAD seconds into it, evenly, then one SIGTERM
// half-way between. The cleaner logs nothing when a compaction begins, only "db optimized" (or
// "failed to optimize dbs") at its end: a signal that came after such a line did not meet the
// compaction it was aimed at, and the run says so. The cleaning cycle is due 10 s after the
// cleaner's start and the cleaner does one thing at a time, so no clean-up runs before a signal
// aimed inside the first compaction. The copy's rows of the sender e-mails are counted before
// the service starts and taken off the count after the end; the rows stamped at or after the
// load's start are counted as well, and a run whose two counts differ says so.
//
// Environment (defaults in brackets):
//   MODE [plain] plain or compaction; RUNS [5] kills;
//   SERVICE_CPUS [0,1] the service's cores, "all" (or set empty) starts it without taskset on
//     every core; LOAD_CPUS [4-7] this process's and its clients', "all" every core;
//   plain: LOAD_SECONDS [4];
//   compaction: SEED_ROWS [3000000] raw rows kept; FREE_ROWS [SEED_ROWS / 3] rows inserted and
//     deleted; SEED_CACHE [<tmp>/vq-bench-compaction-seeds, shared with bench_verdict_compaction]
//     where seeds are kept, "none" seeds afresh and keeps nothing; SEED_MAX_AGE [30] minutes a
//     kept seed is used for; OPTIMIZE_INTERVAL [2] seconds; KILL_AFTER [1] and KILL_SPREAD [3]
//     seconds into the compaction.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "am_seed.h"
#include "instr/log/log.h"
#include "service_log.h"
#include "verdict_service.h"

using namespace benchverdict;

namespace {

constexpr int kConns = 8;
// How long the service may take to log its cleaner's start once it answers.
constexpr auto kCleanerStartWait = std::chrono::seconds(30);

struct Outcome {
    long answered = 0;
    long counted = 0;
    double seconds = 0;  // from the load's start to the signal
    double rate = 0;
    // MODE=compaction only.
    long newer = 0;  // rows stamped at or after the load's start
    double intoCompaction = 0;  // the signal's time after the compaction's due time
    std::optional<double> compactionEnd;  // its end, in seconds after the signal (negative: before it)
    bool compactionFailed = false;
    double stopSeconds = 0;  // from the signal to the service's exit
    int waitStatus = 0;
};

double envDouble(const char* name, double def) {
    const std::string v = Env(name, "");
    return v.empty() ? def : std::atof(v.c_str());
}

int64_t envInt(const char* name, int64_t def) {
    const std::string v = Env(name, "");
    return v.empty() ? def : std::atoll(v.c_str());
}

// The rows of the sender e-mails, or those stamped at or after `since` (unix seconds).
long senderRows(const std::string& root, int64_t since = 0) {
    auto db = vq::db::sql::DB::Open("file:" + root + "/am.db?mode=ro");
    if (!db) {
        std::fprintf(stderr, "open: %s\n", db.error().Message().c_str());
        std::exit(1);
    }
    int64_t n = 0;
    auto st = (*db)->QueryRow(vq::core::Context::Background(),
                              "SELECT COUNT(*) FROM so_stats WHERE so_id IN (SELECT id FROM so_sender_emails) AND "
                              "COALESCE(timestamp, 0) >= ?",
                              since)
                  .Scan(n);
    if (!st) {
        std::fprintf(stderr, "count: %s\n", st.error().Message().c_str());
        std::exit(1);
    }
    (void)(*db)->Close();
    return static_cast<long>(n);
}

long answered200(const LoadResult& r) {
    long n = 0;
    for (const auto& c : r.latencyUs) n += static_cast<long>(c.size());
    return n - r.non200;
}

int waitFor(pid_t pid) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return st;
}

std::string runDir() {
    char tmpl[] = "/tmp/vq-bench-kill-XXXXXX";
    return ::mkdtemp(tmpl);
}

Outcome plainOnce(const std::string& cpus, int sig, double loadSeconds) {
    const std::string dir = runDir();
    ServiceConfig cfg;
    cfg.binary = VQ_BINARY;
    cfg.dir = dir;
    cfg.cpus = cpus;
    PrepareDatabases(StorageRoot(cfg), 1000000000);
    Service svc = Start(cfg);
    Load load(svc.port, kConns);
    std::this_thread::sleep_for(std::chrono::duration<double>(loadSeconds));
    ::kill(svc.pid, sig);
    waitFor(svc.pid);
    LoadResult r = load.Stop();
    Outcome o;
    o.answered = answered200(r);
    o.seconds = loadSeconds;
    o.rate = static_cast<double>(o.answered) / loadSeconds;
    o.counted = senderRows(StorageRoot(cfg));
    std::filesystem::remove_all(dir);
    return o;
}

struct CompactionSettings {
    std::string cpus;
    double optimizeInterval = 2;
};

Outcome compactionOnce(const Seed& seed, const CompactionSettings& st, int sig, double into) {
    const std::string dir = runDir();
    ServiceConfig cfg;
    cfg.binary = VQ_BINARY;
    cfg.dir = dir;
    cfg.cpus = st.cpus;
    cfg.processes = "apiServer,cleaner";
    // A day keeps the second cleaning cycle and the daily folder pass out of the run.
    cfg.cleanerInterval = "24h";
    cfg.cleanerFactor = "1";
    cfg.optimizeDBInterval = fmt::format("{}ms", static_cast<int64_t>(st.optimizeInterval * 1000));
    const std::string root = StorageRoot(cfg);
    CopySeed(seed, root);
    const long before = senderRows(root);
    // Every seeded row is stamped before the seed was made, so before this second.
    const int64_t since = UnixNow();

    LogTail tail(dir + "/service.log", {});
    Service svc = Start(cfg);
    Load load(svc.port, kConns);
    const Wall::time_point origin = Wall::now() - (Clock::now() - load.Started());

    std::optional<LogLine> cleanerStart;
    for (const auto give = Clock::now() + kCleanerStartWait; !cleanerStart && Clock::now() < give;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (const auto& l : tail.Lines())
            if (l.msg == "start cleaner") {
                cleanerStart = l;
                break;
            }
    }
    if (!cleanerStart) {
        ::kill(svc.pid, SIGKILL);
        waitFor(svc.pid);
        Die("no \"start cleaner\" in " + svc.log);
    }
    // The cleaner's first compaction is due a second after its start.
    const Wall::time_point due = Wall::time_point(std::chrono::milliseconds(cleanerStart->ms)) + std::chrono::seconds(1);
    std::this_thread::sleep_until(due + std::chrono::duration_cast<Wall::duration>(std::chrono::duration<double>(into)));
    const Wall::time_point signalled = Wall::now();
    ::kill(svc.pid, sig);
    Outcome o;
    o.waitStatus = waitFor(svc.pid);
    o.stopSeconds = std::chrono::duration<double>(Wall::now() - signalled).count();
    LoadResult r = load.Stop();
    tail.Stop();

    const int64_t signalledMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(signalled.time_since_epoch()).count();
    for (const auto& l : tail.Lines())
        if (l.msg == "db optimized" || l.msg == "failed to optimize dbs") {
            o.compactionEnd = static_cast<double>(l.ms - signalledMs) / 1000.0;
            o.compactionFailed = l.msg != "db optimized";
            break;
        }
    o.intoCompaction = std::chrono::duration<double>(signalled - due).count();
    o.seconds = std::chrono::duration<double>(signalled - origin).count();
    o.answered = answered200(r);
    o.rate = static_cast<double>(o.answered) / o.seconds;
    o.counted = senderRows(root) - before;
    o.newer = senderRows(root, since);
    std::filesystem::remove_all(dir);
    return o;
}

double lostMs(long lost, double rate) { return lost > 0 && rate > 0 ? 1000.0 * static_cast<double>(lost) / rate : 0.0; }

std::string cpusText(const std::string& cpus) {
    return AllCpus(cpus) ? fmt::format("all {} cores", std::thread::hardware_concurrency()) : "cpus " + cpus;
}

int plain(const std::string& cpus, const std::string& loadCpus, int runs) {
    const double seconds = std::stod(Env("LOAD_SECONDS", "4"));
    std::printf("verdicts under full load (%d connections, cache off, service on %s, client on %s), ended after "
                "about %.1f s\n",
                kConns, cpusText(cpus).c_str(), cpusText(loadCpus).c_str(), seconds);
    long worst = 0;
    for (int i = 0; i < runs + 2; ++i) {
        const bool term = i >= runs;
        const double at = seconds + (term ? 0 : static_cast<double>(i) / runs);
        Outcome o = plainOnce(cpus, term ? SIGTERM : SIGKILL, at);
        const long lost = o.answered - o.counted;
        if (!term) worst = std::max(worst, lost);
        std::printf("%s at %.2f s: %ld verdicts answered (%.0f/s), %ld counted, lost %ld (%.1f ms of verdicts)\n",
                    term ? "SIGTERM" : "SIGKILL", at, o.answered, o.rate, o.counted, lost, lostMs(lost, o.rate));
        std::fflush(stdout);
    }
    std::printf("most lost to a SIGKILL: %ld counts\n", worst);
    return 0;
}

int compaction(const std::string& cpus, const std::string& loadCpus, int runs) {
    const int64_t rows = std::max<int64_t>(3, envInt("SEED_ROWS", 3000000));
    const int64_t freeRows = std::max<int64_t>(0, envInt("FREE_ROWS", rows / 3));
    CompactionSettings st;
    st.cpus = cpus;
    st.optimizeInterval = std::max(0.001, envDouble("OPTIMIZE_INTERVAL", 2));
    const double after = std::max(0.0, envDouble("KILL_AFTER", 1));
    const double spread = std::max(0.0, envDouble("KILL_SPREAD", 3));

    const std::string work = (fs::temp_directory_path() / fmt::format("vq-bench-kill-{}", ::getpid())).string();
    fs::create_directories(work);
    SeedCache cache;
    cache.dir = Env("SEED_CACHE", (fs::temp_directory_path() / "vq-bench-compaction-seeds").string());
    if (cache.dir == "none") cache.dir.clear();
    cache.maxAgeSeconds = envInt("SEED_MAX_AGE", 30) * 60;
    Seed seed = ObtainSeed(rows, freeRows, SenderSet{}, cache, work);
    seed.info.fileBytes = FileSize(seed.root + "/am.db");
    std::printf("verdicts under full load (%d connections, cache off, service on %s, client on %s) with the "
                "cleaner compacting every %.1f s\n",
                kConns, cpusText(cpus).c_str(), cpusText(loadCpus).c_str(), st.optimizeInterval);
    std::printf("seed%s: %lld raw so_stats rows, %lld rows inserted and deleted; am.db %.1f MiB, %.1f MiB of it "
                "free pages\n",
                seed.cached ? " (cached)" : "", static_cast<long long>(seed.info.rawRows),
                static_cast<long long>(seed.info.freedRows), MiB(seed.info.fileBytes), MiB(seed.info.freeBytes));
    std::fflush(stdout);

    long worst = 0;
    int missed = 0;
    for (int i = 0; i < runs + 1; ++i) {
        const bool term = i >= runs;
        const double into = term ? after + spread / 2 : runs < 2 ? after : after + spread * i / (runs - 1);
        Outcome o = compactionOnce(seed, st, term ? SIGTERM : SIGKILL, into);
        const long lost = o.answered - o.counted;
        const bool inside = !o.compactionEnd || *o.compactionEnd > 0;
        if (!term) worst = std::max(worst, lost);
        if (!inside) ++missed;
        std::printf("%s %.2f s into the first compaction (%.2f s of load): %ld verdicts answered (%.0f/s), %ld "
                    "counted, lost %ld (%.1f ms of verdicts)\n",
                    term ? "SIGTERM" : "SIGKILL", o.intoCompaction, o.seconds, o.answered, o.rate, o.counted, lost,
                    lostMs(lost, o.rate));
        std::string end;
        if (!o.compactionEnd)
            end = "no compaction end logged";
        else if (*o.compactionEnd <= 0)
            end = fmt::format("NOT inside a compaction: it ended {:.2f} s before the signal", -*o.compactionEnd);
        else
            end = fmt::format("it ended {:.2f} s after the signal", *o.compactionEnd);
        std::printf("  inside a compaction: %s (%s%s)\n", inside ? "yes" : "no", end.c_str(),
                    o.compactionFailed ? ", failed" : "");
        if (o.newer != o.counted)
            std::printf("  rows stamped since the load's start: %ld, not the %ld added to the seed's\n", o.newer,
                        o.counted);
        if (term)
            std::printf("  the service exited %.2f s after the signal, %s\n", o.stopSeconds,
                        WIFEXITED(o.waitStatus) ? fmt::format("status {}", WEXITSTATUS(o.waitStatus)).c_str()
                                                : fmt::format("wait status {}", o.waitStatus).c_str());
        std::fflush(stdout);
    }
    std::printf("most lost to a SIGKILL: %ld counts", worst);
    if (missed > 0) std::printf("; %d signal(s) came after the compaction had ended", missed);
    std::printf("\n");
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}

}  // namespace

int main() {
    vq::instr::log::InitLogger("warn", false, {"stderr"});
    // Set empty, SERVICE_CPUS unpins as "all" does; unset, it keeps the pinned default.
    const char* serviceCpus = std::getenv("SERVICE_CPUS");
    const std::string cpus = !serviceCpus ? "0,1" : AllCpus(serviceCpus) ? "all" : serviceCpus;
    const std::string loadCpus = Env("LOAD_CPUS", "4-7");
    if (!PinSelf(loadCpus)) std::fprintf(stderr, "could not pin the client to %s\n", loadCpus.c_str());
    const int runs = std::max(0, std::stoi(Env("RUNS", "5")));
    const std::string mode = Env("MODE", "plain");
    if (mode == "plain") return plain(cpus, loadCpus, runs);
    if (mode == "compaction") return compaction(cpus, loadCpus, runs);
    std::fprintf(stderr, "MODE must be plain or compaction, not %s\n", mode.c_str());
    return 1;
}
