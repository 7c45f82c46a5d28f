// Load benchmark of the verdict route: POST /tessarin over TCP from N keep-alive connections,
// each sending its next request as soon as the answer is in, for 1,000 distinct senders (100
// accounts, 100 domains) with all six verdict plugins configured, against the built service on
// a real WAL database, pinned to two cores. It runs with the sender-object cache on, then off,
// at 1 and 8 connections, then runs the peer baseline script on the same two cores and prints
// the ratio of the rates at 8 connections. Once per run it also measures the floor: the health
// route over the same 8 connections, which costs the HTTP layer and the kernel and no verdict.
//
//   cmake --build build --target bench_verdict && build/bench/bench_verdict [seconds]
//
// The read pools get 16 connections, so that no verdict waits for one at 8 connections.
//
// Environment: SERVICE_CPUS (default 0,1) for the service, LOAD_CPUS (default 4-7) for this
// client, PEER_SCRIPT (default <source>/../shared/perf/run-postfwd.sh, "none" skips the peer),
// PERF_DIR: when set, `perf record -g` samples the service during each 8-connection run into
// PERF_DIR/verdict-cache-<on|off>.data. STATE=folded runs each service on the database of a
// server that has been running for a while (bench_verdict_instructions names it): after the
// warm-up it is stopped, given today's hourly rows and 29 days of daily rows, and started again.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "instr/log/log.h"
#include "verdict_service.h"

using namespace benchverdict;

namespace {

// The peer's rule: 450 messages per user and hour. The same for each sender e-mail here, so that
// neither side limits anybody during a run.
constexpr int kSenderLimit = 450;

struct Run {
    double rate = 0, p50 = 0, p99 = 0;
    long errors = 0;
    double cpuPerRequestMs = 0;  // the service's user and system time per answered request
};

Run load(int port, int conns, double seconds, pid_t service, Kind kind = Kind::Verdict) {
    const double cpu0 = CpuSeconds(service);
    Load l(port, conns, kind);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    LoadResult r = l.Stop();
    const benchload::Latencies all(r.latencyUs);
    const double cpu = CpuSeconds(service) - cpu0;
    const double n = static_cast<double>(all.Count());
    return {n / r.seconds, all.Ms(0.50), all.Ms(0.99), r.non200 + r.broken, all.Count() ? cpu * 1000.0 / n : 0.0};
}

// Runs a shell command and returns its standard output.
std::string capture(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// "1234 req/s" in the peer's line for the given connection count.
std::optional<double> peerRate(const std::string& out, const std::string& label) {
    size_t at = out.find(label);
    if (at == std::string::npos) return std::nullopt;
    return std::atof(out.c_str() + at + label.size());
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    if (seconds <= 0) seconds = 20.0;
    const std::string serviceCpus = Env("SERVICE_CPUS", "0,1");
    const std::string loadCpus = Env("LOAD_CPUS", "4-7");
    const std::string peerScript = Env("PEER_SCRIPT", std::string(VQ_SOURCE_DIR) + "/../shared/perf/run-postfwd.sh");
    const std::string perfDir = Env("PERF_DIR", "");
    const bool folded = Env("STATE", "fresh") == "folded";
    if (!PinSelf(loadCpus)) std::fprintf(stderr, "could not pin the client to %s\n", loadCpus.c_str());
    // The migrations this process runs to prepare each database log only failures.
    vq::instr::log::InitLogger("error", false, {"stderr"});

    std::printf("POST /tessarin over TCP, %d senders, plugins whitelist,rate,spbl,pbl,age,burst, service on cpus %s, "
                "client on %s, %.0f s per run, %s database\n",
                kSenders, serviceCpus.c_str(), loadCpus.c_str(), seconds, folded ? "folded" : "fresh");
    double ours8 = 0, p99at8 = 0;
    for (bool cache : {true, false}) {
        std::string dir = (std::filesystem::temp_directory_path() /
                           ("vq-bench-verdict-" + std::to_string(::getpid()) + (cache ? "-on" : "-off")))
                              .string();
        ServiceConfig cfg;
        cfg.binary = VQ_BINARY;
        cfg.dir = dir;
        cfg.cpus = serviceCpus;
        cfg.cache = cache;
        PrepareDatabases(StorageRoot(cfg), kSenderLimit);
        Service s = Start(cfg);
        // Every sender's rows exist before the clock starts, as on a server that has been running.
        Run warm = load(s.port, 8, 2.0, s.pid);
        if (warm.errors) std::fprintf(stderr, "warm-up: %ld errors\n", warm.errors);
        if (folded) {
            Stop(s);
            SeedFolds(StorageRoot(cfg));
            s = Start(cfg);
            warm = load(s.port, 8, 2.0, s.pid);
            if (warm.errors) std::fprintf(stderr, "warm-up after the folds: %ld errors\n", warm.errors);
        }
        for (int conns : {1, 8}) {
            pid_t perf = -1;
            if (conns == 8 && !perfDir.empty()) {
                std::string out = perfDir + "/verdict-cache-" + (cache ? "on" : "off") + ".data";
                perf = ::fork();
                if (perf == 0) {
                    std::string pid = std::to_string(s.pid), secs = std::to_string(static_cast<int>(seconds) - 2);
                    int null = ::open("/dev/null", O_WRONLY);
                    ::dup2(null, 1);
                    ::dup2(null, 2);
                    ::execlp("perf", "perf", "record", "-F", "499", "--call-graph", "dwarf,16384", "-p", pid.c_str(), "-o", out.c_str(),
                             "--", "sleep", secs.c_str(), static_cast<char*>(nullptr));
                    _exit(127);
                }
            }
            Run r = load(s.port, conns, seconds, s.pid);
            if (perf > 0) ::waitpid(perf, nullptr, 0);
            std::printf("ours cache %-3s %d conn%s: %.0f req/s p50=%.2fms p99=%.2fms errors=%ld service-cpu=%.3fms/req\n",
                        cache ? "on" : "off", conns, conns == 1 ? " " : "s", r.rate, r.p50, r.p99, r.errors,
                        r.cpuPerRequestMs);
            std::fflush(stdout);
            if (conns == 8 && (ours8 == 0 || r.rate < ours8)) {
                ours8 = r.rate;  // the slower of the two cache settings counts
                p99at8 = r.p99;
            }
        }
        if (cache) {
            // Once: what 8 connections cost the service without any verdict work.
            Run f = load(s.port, 8, seconds, s.pid, Kind::Health);
            std::printf("floor (GET /health)  8 conns: %.0f req/s p50=%.2fms p99=%.2fms errors=%ld service-cpu=%.3fms/req\n",
                        f.rate, f.p50, f.p99, f.errors, f.cpuPerRequestMs);
            std::fflush(stdout);
        }
        Stop(s);
        std::filesystem::remove_all(dir);
    }

    if (peerScript == "none") return 0;
    std::string out = capture("PEER_CPUS=" + serviceCpus + " LOAD_CPUS=" + loadCpus +
                              " SECS=" + std::to_string(static_cast<int>(seconds)) + " bash " + peerScript + " 2>&1");
    std::fputs(out.c_str(), stdout);
    auto peer8 = peerRate(out, "postfwd2 8 conns: ");
    if (!peer8 || *peer8 <= 0) {
        std::fprintf(stderr, "no peer figure at 8 connections\n");
        return 1;
    }
    std::printf("ratio at 8 connections (slower cache setting / peer): %.2f  (target >= 5, p99 %.2f ms, target < 5)\n",
                ours8 / *peer8, p99at8);
    return 0;
}
