// Release beside the service: 1,000 stored e-mails (10 KiB messages, each with a subject of its
// own) released at the same time by the built service over the API (as root, in requests of
// 100 ids, one after another) and by the built `release` command, against one mail-server
// stand-in: a program that writes down the subject of every message it takes. Counts how often
// each e-mail was delivered, what is left in the index and how long both took.
//
//   cmake --build build --target bench_release_beside_service && build/bench/bench_release_beside_service [emails]
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "load_client.h"
#include "release_stubs.h"
#include "rspamd/fake_http_server.h"
#include "support/proc.h"
#include "support/wait_until.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using release_bench::call;
using release_bench::die;


int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (n <= 0) n = 1000;
    release_bench::Quarantine q;
    const std::string d = q.scratch.path();
    ::chmod(d.c_str(), 0755);

    // The e-mails, saved through a controller as the filter's posts are.
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
        std::string bytes = release_bench::StreamOf("alice", i);
        vq::core::MemoryReader body(bytes);
        if (auto st = q.controller->Save(vq::core::Context::Background(), body); !st) die("save", st.error().Message());
    }
    {
        vq::models::repo::email::SearchParams p;
        p.Limit = n;
        p.ForceLimit = true;
        auto found = q.repo->SearchLight(&p);
        if (!found) die("search", found.error().Message());
        for (const auto& e : found->Items) ids.push_back(e.EmailID);
    }

    const std::string delivered = d + "/delivered";
    const std::string mta = d + "/mta";
    {
        std::ofstream f(mta);
        f << "#!/bin/sh\nm=$(cat)\nprintf '%s\\n' \"$m\" | grep -m1 '^Subject:' | tr -d '\\r' >> " << delivered << "\nexit 0\n";
    }
    ::chmod(mta.c_str(), 0755);
    vqtest::FakeHttpServer rspamd(d + "/rspamd.sock");
    rspamd.Reply("/learnham", {200, "{\"success\":true}"});
    const std::string socket = d + "/api.sock";
    const std::string cfg = release_bench::WriteServiceConfig(d + "/c.yaml", d, q, socket, rspamd.path(), mta);

    vqtest::Proc service({VQ_BINARY, "run", "--config", cfg}, {{"TQ_PROCESSES_TO_RUN", "apiServer"}});
    if (!vqtest::WaitUntil([&] { return call(socket, "GET", "/health") == 200; }, 30s))
        die("service", "did not answer /health: " + service.err);

    std::printf("%d e-mails (10 KiB messages) released by the service's API and the release command at once\n\n", n);
    auto t0 = Clock::now();
    std::map<int, int> statuses;
    Clock::duration apiTime{};
    std::thread api([&] {
        for (size_t at = 0; at < ids.size(); at += 100) {
            std::string target = "/quarantine/api/v1/accounts/root/emails?operation=release";
            for (size_t i = at; i < std::min(ids.size(), at + 100); ++i) target += "&ids=" + ids[i];
            ++statuses[call(socket, "PUT", target)];
        }
        apiTime = Clock::now() - t0;
    });
    vqtest::Proc command({VQ_BINARY, "release", "--config", cfg});
    auto cmd = command.Wait(std::chrono::minutes(30));
    auto cmdTime = Clock::now() - t0;
    api.join();
    auto total = Clock::now() - t0;

    service.Signal(SIGTERM);
    auto stopped = service.Wait(60s);

    const auto [once, twice, never] = release_bench::CountDeliveries(delivered, n);
    int64_t left = -1, claims = -1;
    {
        auto db = q.databases->QuarantineWrite();
        (void)db->QueryRow(vq::core::Context::Background(), "SELECT count(*) FROM eh").Scan(left);
        (void)db->QueryRow(vq::core::Context::Background(), "SELECT count(*) FROM release_claims").Scan(claims);
    }
    int cmdSuccess = 0, cmdFail = 0;
    {
        std::istringstream in(cmd.out);
        for (std::string l; std::getline(in, l);) {
            if (l.find("\tSUCCESS") != std::string::npos) ++cmdSuccess;
            else if (l.find("\tFAIL\t") != std::string::npos) ++cmdFail;
        }
    }
    auto secs = [](Clock::duration x) { return std::chrono::duration<double>(x).count(); };
    std::printf("release command: exit %d, %d released, %d left to the service (%.2f s)\n", cmd.status, cmdSuccess,
                cmdFail, secs(cmdTime));
    std::printf("API: %.2f s, answers:", secs(apiTime));
    for (auto [s, k] : statuses) std::printf(" %d x%d", s, k);
    std::printf("\nboth done after %.2f s; service stopped with %d\n\n", secs(total), stopped.status);
    std::printf("delivered once: %d, more than once: %d, never: %d\n", once, twice, never);
    std::printf("left in the index: %lld, claims left: %lld, uploads to the node: %d\n", static_cast<long long>(left),
                static_cast<long long>(claims), q.node.uploads());
    return once == n && left == 0 ? 0 : 1;
}
