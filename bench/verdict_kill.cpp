// What a verdict's answer promises about its counts when the service ends under full load: the
// built service on a fresh database, pinned to two cores, with 8 keep-alive connections of
// verdicts (1,000 senders, all six plugins, the sender-object cache off), ended after a few
// seconds of load by SIGKILL (RUNS times, at moments spread over a second) and by SIGTERM
// (twice). After each end it counts the verdicts that were answered 200 and the counts of them
// that the activity database holds (the rows of the sender e-mails: one per counted verdict),
// and prints what was lost, also as milliseconds of verdicts at the run's rate. A SIGTERM must
// lose nothing; a SIGKILL loses what the counting writer had queued and not committed.
//
//   cmake --build build --target bench_verdict_kill && build/bench/bench_verdict_kill
//
// Environment: SERVICE_CPUS [0,1], LOAD_CPUS [4-7], RUNS [5] kills, LOAD_SECONDS [4].
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "instr/log/log.h"
#include "verdict_service.h"

using namespace benchverdict;

namespace {

struct Outcome {
    long answered = 0;
    long counted = 0;
    double rate = 0;
};

long countedVerdicts(const std::string& root) {
    auto db = vq::db::sql::DB::Open("file:" + root + "/am.db?mode=ro");
    if (!db) {
        std::fprintf(stderr, "open: %s\n", db.error().Message().c_str());
        std::exit(1);
    }
    int64_t n = 0;
    auto st = (*db)->QueryRow(vq::core::Context::Background(),
                              "SELECT COUNT(*) FROM so_stats WHERE so_id IN (SELECT id FROM so_sender_emails)")
                  .Scan(n);
    if (!st) {
        std::fprintf(stderr, "count: %s\n", st.error().Message().c_str());
        std::exit(1);
    }
    (void)(*db)->Close();
    return static_cast<long>(n);
}

Outcome once(const std::string& binary, const std::string& cpus, int sig, double loadSeconds) {
    char tmpl[] = "/tmp/vq-bench-kill-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    ServiceConfig cfg;
    cfg.binary = binary;
    cfg.dir = dir;
    cfg.cpus = cpus;
    PrepareDatabases(StorageRoot(cfg), 1000000000);
    Service svc = Start(cfg);
    Load load(svc.port, 8);
    std::this_thread::sleep_for(std::chrono::duration<double>(loadSeconds));
    ::kill(svc.pid, sig);
    int st = 0;
    ::waitpid(svc.pid, &st, 0);
    LoadResult r = load.Stop();
    Outcome o;
    for (const auto& c : r.latencyUs) o.answered += static_cast<long>(c.size());
    o.answered -= r.non200;
    o.rate = static_cast<double>(o.answered) / loadSeconds;
    o.counted = countedVerdicts(StorageRoot(cfg));
    std::filesystem::remove_all(dir);
    return o;
}

}  // namespace

int main() {
    vq::instr::log::InitLogger("warn", false, {"stderr"});
    const std::string cpus = Env("SERVICE_CPUS", "0,1");
    PinSelf(Env("LOAD_CPUS", "4-7"));
    const int runs = std::stoi(Env("RUNS", "5"));
    const double seconds = std::stod(Env("LOAD_SECONDS", "4"));
    std::printf("verdicts under full load (8 connections, cache off, service on cpus %s), ended after about %.1f s\n",
                cpus.c_str(), seconds);
    long worst = 0;
    for (int i = 0; i < runs + 2; ++i) {
        const bool term = i >= runs;
        // Spread over a second, so that a kill meets the writer at any point of its cycle.
        const double at = seconds + (term ? 0 : static_cast<double>(i) / runs);
        Outcome o = once(VQ_BINARY, cpus, term ? SIGTERM : SIGKILL, at);
        const long lost = o.answered - o.counted;
        if (!term) worst = std::max(worst, lost);
        std::printf("%s at %.2f s: %ld verdicts answered (%.0f/s), %ld counted, lost %ld (%.1f ms of verdicts)\n",
                    term ? "SIGTERM" : "SIGKILL", at, o.answered, o.rate, o.counted, lost,
                    lost > 0 ? 1000.0 * static_cast<double>(lost) / o.rate : 0.0);
    }
    std::printf("most lost to a SIGKILL: %ld counts\n", worst);
    return 0;
}
