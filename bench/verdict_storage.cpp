// The storage floor of the verdict path: the ham rows of one verdict (its sender e-mail, domain
// and account, three rows of so_stats with the table's indexes) written and committed on the
// activity database's single write connection, as the counting does, with nothing else around
// it: no HTTP, no reads, no plugins, no group bookkeeping, no waiting threads. Transactions of
// 1, 2, 4 and 8 verdicts (what a group commit of that size writes), 1,000 senders of 100
// domains and 100 accounts, on a real migrated WAL database with the background checkpointer
// running, as in the service. What it prints per verdict is a lower bound of the service's
// CPU per verdict that no change short of what is stored can go under.
//
//   taskset -c 0 build/bench/bench_verdict_storage [verdicts per size, default 40000]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/waitgroup.h"
#include "db/db.h"
#include "instr/log/log.h"
#include "models/repo/email/repo.h"

using namespace vq;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kSenders = 1000, kDomains = 100, kAccounts = 100;

void die(const std::string& what, const core::Error& err) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Message().c_str());
    std::exit(1);
}

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

void run(int perTx, int verdicts) {
    std::string root = (std::filesystem::temp_directory_path() / "vq-bench-storage-XXXXXX").string();
    if (!::mkdtemp(root.data())) std::exit(1);
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    core::WaitGroup wg;
    auto opened = db::Open(ctx, wg, root, "quarantine.db", "", "am.db", "", 0, 0, nullptr);
    if (!opened) die("init", opened.error());
    const std::shared_ptr<db::Databases> dbs = *opened;
    {
        std::vector<std::string> ids;
        for (int i = 0; i < kSenders + kDomains + kAccounts; ++i) ids.push_back(models::repo::email::NewUUIDText());
        auto wr = dbs->AM().write();
        if (!wr) die("write handle", wr.error());
        const auto& bg = core::Context::Background();
        const int64_t t = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        auto batch = [&](int first, int n) {
            auto tx = (*wr)->Begin(bg);
            if (!tx) die("begin", tx.error());
            for (int k = first; k < first + n; ++k) {
                int s = (k * 7919) % kSenders;
                const std::string& se = ids[static_cast<size_t>(s)];
                const std::string& dm = ids[static_cast<size_t>(kSenders + s % kDomains)];
                const std::string& ac = ids[static_cast<size_t>(kSenders + kDomains + s % kAccounts)];
                auto r = tx->Exec(bg, "INSERT INTO so_stats (so_id, timestamp, ham_count) VALUES (?, ?, ?), (?, ?, ?), (?, ?, ?)",
                                  se, t, int64_t{1}, dm, t, int64_t{1}, ac, t, int64_t{1});
                if (!r) die("insert", r.error());
            }
            if (auto st = tx->Commit(); !st) die("commit", st.error());
        };
        // Every sender's rows exist first, as on a server that has been running.
        for (int k = 0; k < kSenders; k += 8) batch(k, 8);
        const double cpu0 = cpuSeconds();
        const auto t0 = Steady::now();
        for (int k = 0; k < verdicts; k += perTx) batch(k, perTx);
        const double wall = std::chrono::duration<double>(Steady::now() - t0).count();
        const double cpu = cpuSeconds() - cpu0;
        std::printf("%d verdict(s) per commit: %7.1f us wall, %7.1f us CPU per verdict (checkpointer included), %6.0f verdicts/s\n",
                    perTx, wall * 1e6 / verdicts, cpu * 1e6 / verdicts, verdicts / wall);
        std::fflush(stdout);
    }
    cancel();
    wg.Wait();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace

int main(int argc, char** argv) {
    int verdicts = argc > 1 ? std::atoi(argv[1]) : 40000;
    if (verdicts <= 0) verdicts = 40000;
    instr::log::InitLogger("warn", false, {"stderr"});
    for (int perTx : {1, 2, 4, 8}) run(perTx, verdicts);
    return 0;
}
