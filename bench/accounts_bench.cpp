// Account settings over a large index: a quarantine database in a scratch folder is seeded with
// 1,000,000 e-mails (VQ_BENCH_EMAILS overrides the number) in 10,000 accounts, in one transaction
// of bound inserts. Then it times the account listing with its sync of every account (the
// administrator's GET /accounts), and single-account reads with their one-account sync (GET
// /accounts/{name}/settings): alone, and while listings run on another thread. Prints the
// median, the 95th percentile and the slowest of each. A read that meets a listing's sync waits
// for the write connection, so the slowest read shows what one read can cost.
//
//   build/bench/bench_accounts [listings, default 20]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/context.h"
#include "core/waitgroup.h"
#include "db/db.h"
#include "instr/log/log.h"
#include "models/accounts.h"

using namespace vq;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kAccounts = 10000;

void die(const std::string& what, const core::Error& err) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Message().c_str());
    std::exit(1);
}

// The bench never changes the incoming switch.
class noConfig : public models::incoming::ConfigManager {
public:
    core::Result<models::incoming::Config> GetIncomingConfig() override { return models::incoming::Config{}; }
    core::Status DisableAccount(const std::string&) override { return core::Ok(); }
    core::Status EnableAccount(const std::string&) override { return core::Ok(); }
};

std::string accountName(int64_t i) { return fmt::format("account{:05d}", i % kAccounts); }

void seed(db::sql::DB& db, int64_t n) {
    auto ctx = core::Context::Background();
    auto tx = db.Begin(ctx, db::sql::TxLock::Immediate);
    if (!tx) die("begin", tx.error());
    {
        auto eh = tx->Prepare(ctx, "INSERT INTO eh (email_id, size_bytes, received_date, subject) VALUES (?, ?, ?, ?)");
        if (!eh) die("prepare eh", eh.error());
        auto ea = tx->Prepare(ctx, "INSERT INTO ea (eh_id_int, account_name) VALUES (?, ?)");
        if (!ea) die("prepare ea", ea.error());
        for (int64_t i = 1; i <= n; ++i) {
            auto r = eh->Exec(ctx, fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i), 1000 + (i * 7919) % 100000,
                              1700000000 + i * 3, fmt::format("Subject #{}", i));
            if (!r) die("insert eh", r.error());
            if (auto a = ea->Exec(ctx, r->LastInsertId(), accountName(i)); !a) die("insert ea", a.error());
        }
    }
    if (auto st = tx->Commit(); !st) die("commit", st.error());
}

struct Figures {
    double median = 0, p95 = 0, max = 0;
    size_t n = 0;
};

Figures figures(std::vector<double> ms) {
    if (ms.empty()) return {};
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.95), ms.back(), ms.size()};
}

double since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void print(const char* what, const Figures& f) {
    std::printf("%-44s n=%-5zu median %9.2f ms   p95 %9.2f ms   max %9.2f ms\n", what, f.n, f.median, f.p95, f.max);
}

}  // namespace

int main(int argc, char** argv) {
    int64_t emails = 1000000;
    if (const char* n = std::getenv("VQ_BENCH_EMAILS")) emails = std::max<int64_t>(1, std::atoll(n));
    int listings = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    instr::log::InitLogger("warn", false, {"stderr"});

    std::string tmpl = (std::filesystem::temp_directory_path() / "vq-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const std::string root = tmpl;
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    core::WaitGroup wg;
    auto opened = db::Open(ctx, wg, root, "quarantine.db", "", "am.db", "", 0, 0, nullptr);
    if (!opened) die("init", opened.error());
    const std::shared_ptr<db::Databases> dbs = *opened;

    auto t0 = Clock::now();
    seed(*dbs->QuarantineWrite(), emails);
    std::printf("seeded %lld e-mails in %d accounts in %.1f s\n", static_cast<long long>(emails), kAccounts,
                since(t0) / 1000);

    models::AccountsDeps deps;
    const auto defaults = models::LoadAccountDefaults({}, dbs->Quarantine());
    deps.db = dbs->Quarantine();
    deps.defaults = [d = defaults.get()]() -> models::WTCAccountDefaultSettings& { return *d; };
    deps.incoming = std::make_shared<noConfig>();
    deps.emails = models::repo::email::NewRepo(
        std::make_shared<models::repo::email::MessageStore>(root, helpers::SystemFileOps()), dbs->Quarantine());
    models::Accounts accounts(std::move(deps));
    auto list = [&] {
        models::AccountParams p;
        p.Search = p.Sync = true;
        p.OrderBy = "used_bytes_out-";
        auto r = accounts.Select(p);
        if (!r) die("listing", r.error());
        if (r->MaxCount != std::min<int64_t>(emails, kAccounts)) die("listing", core::Error::New("wrong max_count"));
    };
    std::atomic<int> next{0};
    auto readOne = [&] {
        models::AccountParams p;
        p.Sync = true;
        p.AccountName = accountName((next++ * 37) % kAccounts);
        auto r = accounts.Select(p);
        if (!r) die("read", r.error());
    };

    // The first listing creates the 10,000 rows; it is timed apart.
    t0 = Clock::now();
    list();
    std::printf("first listing (creates the rows)             %9.2f ms\n", since(t0));

    std::vector<double> ms;
    for (int i = 0; i < listings; ++i) {
        t0 = Clock::now();
        list();
        ms.push_back(since(t0));
    }
    print("listing with sync, page of 500", figures(ms));

    ms.clear();
    for (int i = 0; i < 500; ++i) {
        t0 = Clock::now();
        readOne();
        ms.push_back(since(t0));
    }
    print("single-account read with its sync, alone", figures(ms));

    // Reads while the listings run: they wait for the write connection that the sync holds.
    std::atomic<bool> done{false};
    std::vector<double> readMs;
    std::thread reader([&] {
        while (!done) {
            auto t = Clock::now();
            readOne();
            readMs.push_back(since(t));
        }
    });
    ms.clear();
    for (int i = 0; i < listings; ++i) {
        t0 = Clock::now();
        list();
        ms.push_back(since(t0));
    }
    done = true;
    reader.join();
    print("listing with sync, reads meanwhile", figures(ms));
    print("single-account read during listings", figures(readMs));

    cancel();
    wg.Wait();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
