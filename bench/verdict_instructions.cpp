// What one verdict costs the built service in instructions, counted by valgrind's callgrind,
// which does not depend on the machine's load as the rates of bench/verdict do. Each service
// binary named on the command line (default: the one built beside this benchmark) runs in turn
// in two states of its activity database:
//
//   fresh   1,000 senders with one verdict each, no fold ever run;
//   folded  the same, after the folds of a running server: today's finished hours in hourly
//           rows, the 29 earlier days the midnight fold keeps in daily rows, and the marks
//           those folds leave.
//
// Each run starts the service natively, gives every sender its first verdict (the rows are then
// there), stops it, seeds the state, and starts it again under callgrind. After one more verdict
// per sender (so that the caches are warm and every series is loaded) the counters are zeroed,
// N verdicts go over one keep-alive connection, and after a pause for the counting writer's
// last commit the counters are dumped. The same is done with N health requests, which cost the
// HTTP layer and no verdict. It prints, per binary and state, the instructions per verdict, per
// health request, and their difference: the verdict's own.
//
//   cmake --build build --target bench_verdict_instructions
//   build/bench/bench_verdict_instructions [verdicts, default 2000] [service binary ...]
//
// Environment: STATES (default "fresh,folded") picks the states; KEEP, when set, keeps each
// run's folder in the temporary directory, its callgrind dumps for callgrind_annotate among them
// (<pid>.1 the verdicts, <pid>.2 the health requests).
//
// Every thread of the process is counted, the counting writer's among them. The state's hours
// are the day's finished ones, so a run in the first two hours of a UTC day has no hourly rows.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "instr/log/log.h"
#include "verdict_service.h"

using namespace benchverdict;

namespace {

constexpr int kSenderLimit = 1000000;  // nobody is limited: every verdict takes the whole path

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// n requests over one keep-alive connection, each sent when the previous answer is in; the
// number that did not answer 200.
long send(int port, int n, bool health, const SenderSet& senders, long& k) {
    int fd = Dial(port);
    if (fd < 0) die("could not connect to the service");
    std::string buf;
    long bad = 0;
    for (int i = 0; i < n; ++i, ++k) {
        const std::string req = health ? HealthRequest() : senders.Request(static_cast<int>(k % senders.senders), k);
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
            benchload::ReadStatus(fd, buf) != 200)
            ++bad;
    }
    ::close(fd);
    return bad;
}

// Until the service answers its health route: its start checks the address by binding it a
// moment, so a connection that the start's wait made may have reached that check instead.
void waitServing(int port) {
    for (int i = 0; i < 3000; ++i) {
        if (int fd = Dial(port); fd >= 0) {
            std::string buf;
            const std::string req = HealthRequest();
            const bool ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()) &&
                            benchload::ReadStatus(fd, buf) == 200;
            ::close(fd);
            if (ok) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    die("the service does not answer its health route");
}

// callgrind_control on the service; false when it failed.
bool control(pid_t pid, const char* what) {
    return std::system(fmt::format("callgrind_control {} {} >/dev/null 2>&1", what, pid).c_str()) == 0;
}

// The instructions of the newest dump of pid under dir.
std::optional<double> lastDump(const std::string& dir, pid_t pid, int n) {
    std::ifstream f(fmt::format("{}/callgrind.out.{}.{}", dir, pid, n));
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("summary: ", 0) == 0 || line.rfind("totals: ", 0) == 0)
            return std::atof(line.c_str() + line.find(' ') + 1);
    return std::nullopt;
}

struct Figures {
    double verdict = 0, health = 0;
};

Figures measure(const std::string& binary, bool folded, int n) {
    static int runs = 0;
    const std::string dir = (std::filesystem::temp_directory_path() /
                             fmt::format("vq-bench-instr-{}-{}-{}", ::getpid(), ++runs, folded ? "folded" : "fresh"))
                                .string();
    std::filesystem::remove_all(dir);
    ServiceConfig cfg;
    cfg.binary = binary;
    cfg.dir = dir;
    cfg.cpus = "all";
    PrepareDatabases(StorageRoot(cfg), kSenderLimit);
    SenderSet senders;
    long k = 0;
    {
        Service s = Start(cfg);
        waitServing(s.port);
        if (long bad = send(s.port, senders.senders, false, senders, k)) die(fmt::format("first verdicts: {} failed", bad));
        if (Stop(s) != 0) die("the native service did not stop cleanly; see " + s.log);
    }
    if (folded) SeedFolds(StorageRoot(cfg));
    cfg.wrapper = {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + dir + "/callgrind.out.%p"};
    cfg.startSeconds = 300;
    Service s = Start(cfg);
    waitServing(s.port);
    if (long bad = send(s.port, senders.senders, false, senders, k)) die(fmt::format("warm-up: {} failed", bad));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Figures f;
    int dumps = 0;
    for (bool health : {false, true}) {
        if (!control(s.pid, "-z")) die("callgrind_control -z failed");
        if (long bad = send(s.port, n, health, senders, k)) die(fmt::format("{} requests failed", bad));
        std::this_thread::sleep_for(std::chrono::seconds(3));
        if (!control(s.pid, "-d")) die("callgrind_control -d failed");
        auto total = lastDump(dir, s.pid, ++dumps);
        if (!total) die("no callgrind dump in " + dir);
        (health ? f.health : f.verdict) = *total / n;
    }
    Stop(s);
    // The service's watcher, a child of its own under callgrind too, may still be writing its
    // profile there.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::error_code ec;
    if (!std::getenv("KEEP")) std::filesystem::remove_all(dir, ec);
    else std::fprintf(stderr, "kept %s\n", dir.c_str());
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 2000;
    std::vector<std::string> binaries;
    for (int i = 2; i < argc; ++i) binaries.emplace_back(argv[i]);
    if (binaries.empty()) binaries.emplace_back(VQ_BINARY);
    vq::instr::log::InitLogger("error", false, {"stderr"});
    std::printf("POST /tessarin under callgrind, %d senders, plugins whitelist,rate,spbl,pbl,age,burst, cache off, "
                "%d requests per figure, instructions per request\n",
                kSenders, n);
    const std::string states = Env("STATES", "fresh,folded");
    for (bool folded : {false, true})
        for (const auto& b : binaries) {
            if (states.find(folded ? "folded" : "fresh") == std::string::npos) continue;
            Figures f = measure(b, folded, n);
            std::printf("%-6s %s: verdict %.0f, health %.0f, verdict - health %.0f\n", folded ? "folded" : "fresh",
                        b.c_str(), f.verdict, f.health, f.verdict - f.health);
            std::fflush(stdout);
        }
    return 0;
}
