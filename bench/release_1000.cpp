// Release benchmark: 1,000 stored e-mails (10 KiB messages in Brask streams, saved through the
// controller) released by one BatchRelease call, through a fast stub MTA, with the Brask node
// upload to a local HTTP receiver answering 201 and the ham report to the in-memory rspamd
// client. Three runs: as root with an in-process MTA stub, as a user (so every release is
// also counted against the account's limit), and as root with a stub MTA program, which costs
// one program start per message as the Exim client does in production.
//
//   cmake --build build --target bench_release && build/bench/bench_release [emails]
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/io.h"
#include "brask/protocol/stream.h"
#include "controllers/email_controller.h"
#include "core/context.h"
#include "core/waitgroup.h"
#include "db/db.h"
#include "instr/log/log.h"
#include "models/defaults.h"
#include "mta/exim.h"
#include "release_stubs.h"
#include "support/scratch.h"
#include "rspamd/client.h"

using Clock = std::chrono::steady_clock;
namespace protocol = vq::brask::protocol;
namespace ctl = vq::controllers;
using release_bench::die;

namespace {

std::vector<std::string> fill(ctl::DefaultEmailController& c, const std::string& root, const std::string& account,
                              int n, const vq::db::Handles& quarantine) {
    for (int i = 0; i < n; ++i) {
        std::string bytes = release_bench::StreamOf(account, i);
        vq::core::MemoryReader body(bytes);
        if (auto st = c.Save(vq::core::Context::Background(), body); !st) die("save", st.error().Message());
    }
    vq::models::repo::email::SearchParams p;
    p.AccountName = account;
    p.Limit = n;
    p.ForceLimit = true;
    auto found = vq::models::repo::email::NewRepo(
                     std::make_shared<vq::models::repo::email::MessageStore>(root, vq::helpers::SystemFileOps()),
                     quarantine)
                     ->SearchLight(&p);
    if (!found) die("search", found.error().Message());
    std::vector<std::string> ids;
    for (const auto& e : found->Items) ids.push_back(e.EmailID);
    return ids;
}

void report(const char* name, int n, Clock::duration d, const std::vector<ctl::ReleaseResult>& results) {
    int failed = 0;
    for (const auto& r : results)
        if (r.Err) ++failed;
    double s = std::chrono::duration<double>(d).count();
    std::printf("%-34s %6d e-mails  %8.3f s  %8.2f ms/e-mail  %8.0f e-mails/s  %d failed\n", name, n, s,
                s * 1000.0 / n, n / s, failed);
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (n <= 0) n = 1000;
    release_bench::Quarantine q;
    const std::string& root = q.root;
    auto& c = *q.controller;
    auto& node = q.node;
    auto& deps = q.deps;
    // Users may release them all within the hour.
    vq::models::AccountDefaultSettings limit{{{"releases_limit", 1000000}}};
    if (auto st = q.defaults->Update(limit); !st) die("defaults", st.error().Message());

    std::printf("BatchRelease of %d e-mails (10 KiB messages), 4 workers, upload to a local 201 receiver\n\n", n);
    {
        auto ids = fill(c, root, "alice", n, q.databases->Quarantine());
        auto t0 = Clock::now();
        auto r = c.BatchRelease("root", ids);
        auto d = Clock::now() - t0;
        if (!r) die("release", r.error().Message());
        report("root, in-process stub MTA", n, d, *r);
    }
    {
        auto ids = fill(c, root, "carol", n, q.databases->Quarantine());
        auto t0 = Clock::now();
        auto r = c.BatchRelease("carol", ids);
        auto d = Clock::now() - t0;
        if (!r) die("release", r.error().Message());
        report("user (limit counted), stub MTA", n, d, *r);
    }
    {
        std::string prog = vqtest::WriteScript(q.scratch / "mta", "exec cat >/dev/null\n");
        auto exim = ctl::NewDefaultEmailController(node.url(), "bench-token", root,
                                                   vq::mta::NewEximClient(prog, std::chrono::seconds(10)), deps);
        if (!exim) die("controller", exim.error().Message());
        auto ids = fill(c, root, "dave", n, q.databases->Quarantine());
        auto t0 = Clock::now();
        auto r = (*exim)->BatchRelease("root", ids);
        auto d = Clock::now() - t0;
        if (!r) die("release", r.error().Message());
        report("root, stub MTA program per message", n, d, *r);
    }
    std::printf("\nuploads received: %d\n", node.uploads());
    return 0;
}
