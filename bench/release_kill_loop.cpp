// Kills in the middle of releases: each round stores 20 e-mails, has the built service release
// them over the API to a mail-server stand-in that reads the whole message and takes it after
// 0 to 2 s (or 0 to the wait given), kills the service (kill -9) at a random moment of that
// release, starts it again and releases what is still listed. Counts the e-mails delivered
// twice, those lost (neither delivered nor listed) and those left listed, over every round.
// The kills fall evenly over the time an uncut release of one round takes, measured first with
// the same stand-in (one round more, not counted).
//
//   cmake --build build --target bench_release_kill_loop &&
//     build/bench/bench_release_kill_loop [rounds 50] [seed] [stand-in's longest wait, ms 2000] [e-mails a round 20]
//
// A real Exim takes a message in 0 to 50 ms: `build/bench/bench_release_kill_loop 50 "" 50`
// (an empty seed is a random one).
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "release_stubs.h"
#include "rspamd/fake_http_server.h"
#include "support/proc.h"
#include "support/wait_until.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using release_bench::call;
using release_bench::die;

namespace {

std::string releaseTarget(const std::vector<std::string>& ids) {
    std::string target = "/quarantine/api/v1/accounts/root/emails?operation=release";
    for (const auto& id : ids) target += "&ids=" + id;
    return target;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
    if (rounds <= 0) rounds = 50;
    unsigned seed = argc > 2 && *argv[2] ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10))
                                         : std::random_device{}();
    std::mt19937 random(seed);
    int waitMs = argc > 3 ? std::atoi(argv[3]) : 2000;
    if (waitMs < 0) waitMs = 2000;
    int perRound = argc > 4 ? std::atoi(argv[4]) : 20;
    if (perRound <= 0) perRound = 20;

    release_bench::Quarantine q;
    const std::string d = q.scratch.path();
    ::chmod(d.c_str(), 0755);
    const std::string delivered = d + "/delivered";
    // Reads the message whole, waits 0 to waitMs - 1 ms (2 s: 0 to 1.999 s), then takes it: its
    // subject is written down by its last process, which exits right after the write, as a mail
    // server answers once it has taken the message.
    const std::string slow = d + "/slow-mta";
    const std::string quick = d + "/quick-mta";
    const std::string wait = waitMs == 0 ? std::string()
                                         : "r=$(od -An -N2 -tu2 /dev/urandom)\nw=$((r % " + std::to_string(waitMs) +
                                               "))\nsleep $((w / 1000)).$(printf %03d $((w % 1000)))\n";
    for (const auto& [path, pause] : {std::pair{slow, wait}, std::pair{quick, std::string()}}) {
        std::ofstream f(path);
        f << "#!/bin/sh\nm=$(cat)\ns=$(printf '%s\\n' \"$m\" | grep -m1 '^Subject:' | tr -d '\\r')\n" << pause
          << "exec /usr/bin/printf '%s\\n' \"$s\" >> " << delivered << "\n";
        f.close();
        ::chmod(path.c_str(), 0755);
    }
    auto twiceSoFar = [&] {
        std::map<std::string, int> times;
        std::ifstream in(delivered);
        for (std::string l; std::getline(in, l);) ++times[l];
        int n = 0;
        for (const auto& [s, k] : times) n += k > 1;
        return n;
    };
    vqtest::FakeHttpServer rspamd(d + "/rspamd.sock");
    rspamd.Reply("/learnham", {200, "{\"success\":true}"});
    const std::string socket = d + "/api.sock";
    auto config = [&](const std::string& mta) {
        return release_bench::WriteServiceConfig(d + "/c.yaml", d, q, socket, rspamd.path(), mta);
    };
    auto startService = [&](const std::string& mta) {
        auto p = std::make_unique<vqtest::Proc>(std::vector<std::string>{VQ_BINARY, "run", "--config", config(mta)},
                                                std::map<std::string, std::optional<std::string>>{
                                                    {"TQ_PROCESSES_TO_RUN", "apiServer"}});
        if (!vqtest::WaitUntil([&] { return call(socket, "GET", "/health") == 200; }, 30s))
            die("service", "did not answer /health: " + p->err);
        return p;
    };
    auto listed = [&] {
        vq::models::repo::email::SearchParams p;
        p.Limit = 100000;
        p.ForceLimit = true;
        auto found = q.repo->SearchLight(&p);
        if (!found) die("search", found.error().Message());
        std::vector<std::string> out;
        for (const auto& e : found->Items) out.push_back(e.EmailID);
        return out;
    };

    const int n = rounds * perRound;
    auto store = [&](int first) {
        for (int k = 0; k < perRound; ++k) {
            std::string bytes = release_bench::StreamOf("alice", first + k);
            vq::core::MemoryReader body(bytes);
            if (auto st = q.controller->Save(vq::core::Context::Background(), body); !st) die("save", st.error().Message());
        }
    };

    // How long an uncut release of one round takes (its e-mails are numbered after the counted
    // ones): the kills fall evenly over that time.
    store(n);
    int windowMs = 0;
    {
        auto service = startService(slow);
        auto start = Clock::now();
        call(socket, "PUT", releaseTarget(listed()));
        windowMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        service->Signal(SIGTERM);
        service->Wait(120s);
        if (!listed().empty()) die("calibration", "the uncut release left e-mails listed");
    }

    std::printf("%d rounds of %d e-mails to a stand-in taking 0 to %d ms, each release killed at a random moment "
                "of its %d ms (seed %u)\n\n",
                rounds, perRound, waitMs, windowMs, seed);
    std::uniform_int_distribution<int> killAfterMs(0, windowMs);
    int handedOverWhenKilled = 0;
    int twiceBefore = 0, mostAtOneKill = 0, kills = 0;  // kills: those after which some e-mail came twice
    auto t0 = Clock::now();
    for (int round = 0; round < rounds; ++round) {
        store(round * perRound);
        auto ids = listed();
        auto service = startService(slow);
        std::thread api([&] { call(socket, "PUT", releaseTarget(ids)); });
        int after = killAfterMs(random);
        std::this_thread::sleep_for(std::chrono::milliseconds(after));
        service->Signal(SIGKILL);
        service->Wait(30s);
        service.reset();
        api.join();
        size_t left = listed().size();
        handedOverWhenKilled += perRound - static_cast<int>(left);

        service = startService(quick);
        if (auto rest = listed(); !rest.empty()) call(socket, "PUT", releaseTarget(rest));
        service->Signal(SIGTERM);
        service->Wait(120s);
        const int twice = twiceSoFar();
        mostAtOneKill = std::max(mostAtOneKill, twice - twiceBefore);
        kills += twice > twiceBefore;
        twiceBefore = twice;
        std::printf("round %2d: killed after %4d ms with %2zu of %d still listed, %zu listed after the restart's "
                    "release, %d delivered twice so far\n",
                    round + 1, after, left, perRound, listed().size(), twice);
        std::fflush(stdout);
    }
    // Children the killed services left behind would deliver after the end of their round.
    std::this_thread::sleep_for(3s);
    auto total = Clock::now() - t0;

    const auto [once, twice, never] = release_bench::CountDeliveries(delivered, n);
    const size_t left = listed().size();
    int64_t claims = -1;
    (void)q.databases->QuarantineWrite()
        ->QueryRow(vq::core::Context::Background(), "SELECT count(*) FROM release_claims")
        .Scan(claims);
    std::printf("\n%d e-mails in %.1f s; %d left the quarantine before the kills\n", n,
                std::chrono::duration<double>(total).count(), handedOverWhenKilled);
    std::printf("delivered once: %d, twice or more: %d, lost: %d, left listed: %zu, claims left: %lld\n", once, twice,
                never - static_cast<int>(left), left, static_cast<long long>(claims));
    std::printf("kills after which an e-mail came twice: %d of %d, at most %d e-mails at one kill\n", kills, rounds,
                mostAtOneKill);
    // The uncut round's e-mails delivered twice, and lines that name no e-mail (a message taken
    // without its subject, such as an empty one), are faults of their own.
    int uncutTwice = 0, other = 0;
    {
        std::map<std::string, int> times;
        std::ifstream in(delivered);
        for (std::string l; std::getline(in, l);) ++times[l];
        for (const auto& [line, k] : times) {
            bool counted = false;
            for (int i = 0; i < n + perRound && !counted; ++i)
                if (line == "Subject: Report " + std::to_string(i)) {
                    counted = true;
                    if (i >= n && k > 1) ++uncutTwice;
                }
            if (!counted) {
                other += k;
                std::printf("a line naming no e-mail, %d times: \"%s\"\n", k, line.c_str());
            }
        }
        if (uncutTwice || other)
            std::printf("the uncut round's e-mails delivered twice: %d; lines naming no e-mail: %d\n", uncutTwice, other);
    }
    return twice == 0 && never == 0 && left == 0 && uncutTwice == 0 && other == 0 ? 0 : 1;
}
