// The cleaner's compaction of a large quarantine database: a database in a scratch folder is
// seeded with 1,000,000 e-mails (VQ_BENCH_EMAILS overrides the number) in one transaction of
// prepared inserts, a tenth of them is deleted as a cleaning cycle would, and then the
// optimisation runs step by step: VACUUM, the truncating checkpoint, PRAGMA optimize. Meanwhile a
// save of one e-mail's rows starts every 100 ms, each under the 15 s deadline of the service's
// save; the bench prints how long the saves waited and how many of them missed that deadline.
//
//   cmake --build build --target bench_cleaner_vacuum && build/bench/bench_cleaner_vacuum
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/context.h"
#include "core/waitgroup.h"
#include "db/db.h"
#include "instr/log/log.h"
#include "models/repo/email/repo.h"

using namespace vq;
using Clock = std::chrono::steady_clock;
namespace email = models::repo::email;

namespace {

constexpr auto kSaveDeadline = std::chrono::seconds(15);
constexpr auto kSaveEvery = std::chrono::milliseconds(100);

void die(const std::string& what, const core::Error& err) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Message().c_str());
    std::exit(1);
}

double since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

int64_t fileSize(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

void seed(db::sql::DB& db, int64_t n) {
    auto ctx = core::Context::Background();
    auto tx = db.Begin(ctx, db::sql::TxLock::Immediate);
    if (!tx) die("begin", tx.error());
    {
        auto eh = tx->Prepare(ctx,
                              "INSERT INTO eh (email_id, received_date, size_bytes, subject, reasons) VALUES (?, ?, ?, ?, ?)");
        if (!eh) die("prepare eh", eh.error());
        auto ea = tx->Prepare(ctx, "INSERT INTO ea (eh_id_int, account_name) VALUES (?, ?)");
        auto es = tx->Prepare(ctx, "INSERT INTO es (eh_id_int, sender) VALUES (?, ?)");
        auto er = tx->Prepare(ctx, "INSERT INTO er (eh_id_int, recipients) VALUES (?, ?)");
        if (!ea || !es || !er) die("prepare", core::Error::New("ea/es/er"));
        for (int64_t i = 1; i <= n; ++i) {
            auto r = eh->Exec(ctx, fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i), 1700000000 + i * 3,
                              20000 + (i * 7919) % 100000, fmt::format("Quarterly report, part {} of the series", i),
                              "BAYES_SPAM,DKIM_FAIL");
            if (!r) die("insert eh", r.error());
            const int64_t id = r->LastInsertId();
            const std::string account = fmt::format("user{:05d}@example.com", i % 10000);
            if (auto a = ea->Exec(ctx, id, account); !a) die("insert ea", a.error());
            if (auto a = es->Exec(ctx, id, fmt::format("sender{}@example.org", i % 50000)); !a) die("insert es", a.error());
            if (auto a = er->Exec(ctx, id, account); !a) die("insert er", a.error());
        }
    }
    if (auto st = tx->Commit(); !st) die("commit", st.error());
}

// Saves started at a fixed pace on their own threads while `running` holds; each records how
// long it took and whether it failed.
class Savers {
public:
    explicit Savers(email::Repo& repo) : repo_(repo) {}
    void Start() {
        stop_ = false;
        pacer_ = std::thread([this] {
            while (!stop_) {
                threads_.emplace_back([this] { saveOne(); });
                std::this_thread::sleep_for(kSaveEvery);
            }
        });
    }
    void Stop() {
        stop_ = true;
        pacer_.join();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }
    void Print(const char* phase) {
        std::lock_guard lk(mu_);
        std::vector<double> ms = waits_;
        std::sort(ms.begin(), ms.end());
        double median = ms.empty() ? 0 : ms[ms.size() / 2];
        double max = ms.empty() ? 0 : ms.back();
        std::printf("  saves during %-22s n=%-4zu median %9.1f ms   max %9.1f ms   failed %zu%s\n", phase, ms.size(),
                    median, max, failures_.size(), failures_.empty() ? "" : (" (first: " + failures_[0] + ")").c_str());
        waits_.clear();
        failures_.clear();
    }

private:
    void saveOne() {
        email::Email e;
        e.AccountName = "user00001@example.com";
        e.Sender = "sender@example.org";
        e.Recipients = {e.AccountName};
        e.ReceivedDate = 1800000000;
        e.SizeBytes = 51200;
        e.Subject = "saved during compaction";
        auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), kSaveDeadline);
        auto t0 = Clock::now();
        auto st = repo_.Save(ctx, e);
        const double ms = since(t0);
        cancel();
        std::lock_guard lk(mu_);
        waits_.push_back(ms);
        if (!st) failures_.push_back(st.error().Message());
    }

    email::Repo& repo_;
    std::atomic<bool> stop_{false};
    std::thread pacer_;
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::vector<double> waits_;
    std::vector<std::string> failures_;
};

}  // namespace

int main() {
    int64_t emails = 1000000;
    if (const char* n = std::getenv("VQ_BENCH_EMAILS")) emails = std::max<int64_t>(1, std::atoll(n));
    instr::log::InitLogger("warn", false, {"stderr"});

    std::string tmpl = (std::filesystem::temp_directory_path() / "vq-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const std::string root = tmpl;
    const std::string dbFile = root + "/quarantine.db";
    auto [svc, cancelSvc] = core::Context::WithCancel(core::Context::Background());
    core::WaitGroup wg;
    auto opened = db::Open(svc, wg, root, "quarantine.db", "", "am.db", "", 0, 0, nullptr);
    if (!opened) die("init", opened.error());
    const std::shared_ptr<db::Databases> dbs = *opened;
    auto w = dbs->QuarantineWrite();
    auto bg = core::Context::Background();

    auto t0 = Clock::now();
    seed(*w, emails);
    std::printf("seeded %lld e-mails in %.1f s\n", static_cast<long long>(emails), since(t0) / 1000);
    t0 = Clock::now();
    if (auto r = w->Exec(bg, "DELETE FROM eh WHERE id_int % 10 = 0"); !r) die("delete", r.error());
    if (auto r = w->Exec(bg, "PRAGMA wal_checkpoint(TRUNCATE)"); !r) die("checkpoint", r.error());
    std::printf("deleted a tenth and checkpointed in %.1f s; database %.1f MiB\n", since(t0) / 1000,
                static_cast<double>(fileSize(dbFile)) / 1048576);

    auto repo = email::NewRepo(std::make_shared<email::MessageStore>(root, vq::helpers::SystemFileOps()),
                               dbs->Quarantine());
    Savers savers(*repo);
    struct Step {
        const char* name;
        const char* sql;
    } steps[] = {{"VACUUM", "VACUUM"},
                 {"wal_checkpoint(TRUNCATE)", "PRAGMA wal_checkpoint(TRUNCATE)"},
                 {"PRAGMA optimize", "PRAGMA optimize"}};
    for (const auto& s : steps) {
        const int64_t walBefore = fileSize(dbFile + "-wal");
        savers.Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a save or two before the step
        t0 = Clock::now();
        if (auto r = w->Exec(bg, s.sql); !r) die(s.name, r.error());
        const double ms = since(t0);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        savers.Stop();
        std::printf("%-26s %10.1f ms   wal before %8.1f MiB, after %8.1f MiB\n", s.name, ms,
                    static_cast<double>(walBefore) / 1048576,
                    static_cast<double>(fileSize(dbFile + "-wal")) / 1048576);
        savers.Print(s.name);
    }
    std::printf("database after: %.1f MiB\n", static_cast<double>(fileSize(dbFile)) / 1048576);

    cancelSvc();
    wg.Wait();
    std::filesystem::remove_all(root);
    return 0;
}
