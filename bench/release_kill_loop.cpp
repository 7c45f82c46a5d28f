// Kills in the middle of releases: each round stores 20 e-mails, has the built service release
// them over the API to a mail-server stand-in that reads the whole message and takes it after
// 0 to 2 s, kills the service (kill -9) at a random moment of that release, starts it again and
// releases what is still listed. Counts the e-mails delivered twice, those lost (neither
// delivered nor listed) and those left listed, over every round.
//
//   cmake --build build --target bench_release_kill_loop && build/bench/bench_release_kill_loop [rounds] [seed]
#include <signal.h>
#include <sys/stat.h>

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

constexpr int kPerRound = 20;

std::string releaseTarget(const std::vector<std::string>& ids) {
    std::string target = "/quarantine/api/v1/accounts/root/emails?operation=release";
    for (const auto& id : ids) target += "&ids=" + id;
    return target;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
    if (rounds <= 0) rounds = 50;
    unsigned seed = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : std::random_device{}();
    std::mt19937 random(seed);

    release_bench::Quarantine q;
    const std::string d = q.scratch.path();
    ::chmod(d.c_str(), 0755);
    const std::string delivered = d + "/delivered";
    // Reads the message whole, waits 0 to 1.999 s, then takes it: its subject is written down
    // by its last process, which exits right after the write, as a mail server answers once it
    // has taken the message.
    const std::string slow = d + "/slow-mta";
    const std::string quick = d + "/quick-mta";
    for (const auto& [path, wait] : {std::pair{slow, std::string("r=$(od -An -N2 -tu2 /dev/urandom)\n"
                                                                    "sleep $((r % 2000 / 1000)).$(printf %03d $((r % 1000)))\n")},
                                     std::pair{quick, std::string()}}) {
        std::ofstream f(path);
        f << "#!/bin/sh\nm=$(cat)\ns=$(printf '%s\\n' \"$m\" | grep -m1 '^Subject:' | tr -d '\\r')\n" << wait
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

    std::printf("%d rounds of %d e-mails, each release killed at a random moment (seed %u)\n\n", rounds, kPerRound, seed);
    std::uniform_int_distribution<int> killAfterMs(0, 6000);
    int handedOverWhenKilled = 0;
    auto t0 = Clock::now();
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < kPerRound; ++k) {
            std::string bytes = release_bench::StreamOf("alice", round * kPerRound + k);
            vq::core::MemoryReader body(bytes);
            if (auto st = q.controller->Save(vq::core::Context::Background(), body); !st) die("save", st.error().Message());
        }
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
        handedOverWhenKilled += kPerRound - static_cast<int>(left);

        service = startService(quick);
        if (auto rest = listed(); !rest.empty()) call(socket, "PUT", releaseTarget(rest));
        service->Signal(SIGTERM);
        service->Wait(120s);
        std::printf("round %2d: killed after %4d ms with %2zu of %d still listed, %zu listed after the restart's "
                    "release, %d delivered twice so far\n",
                    round + 1, after, left, kPerRound, listed().size(), twiceSoFar());
        std::fflush(stdout);
    }
    // Children the killed services left behind would deliver after the end of their round.
    std::this_thread::sleep_for(3s);
    auto total = Clock::now() - t0;

    const int n = rounds * kPerRound;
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
    return twice == 0 && never == 0 && left == 0 ? 0 : 1;
}
