// The cleaner's compaction of a large quarantine database, with saves beside it. A database is
// seeded with 1,000,000 e-mails (VQ_BENCH_EMAILS overrides the number) in one transaction of
// prepared inserts, through db::Open as the service opens it; then, on a copy, a tenth of the
// e-mails is deleted and the database is compacted as the cleaner compacts it. Meanwhile a save
// of one e-mail's rows starts every 100 ms, each under the 15 s deadline of the service's save.
// It prints how long the compaction took, how long the saves waited (median, p99, max, how
// many over 250 ms) and how many failed, what the file gave back and how large the log grew
// and ended.
//
//   cmake --build build --target bench_cleaner_vacuum && build/bench/bench_cleaner_vacuum
//
// Environment (defaults in brackets):
//   VQ_BENCH_EMAILS [1000000] e-mails seeded;
//   VQ_BENCH_DELETE [scattered] which tenth is deleted before the compaction: "scattered" every
//     tenth e-mail (one statement), "oldest" the oldest tenth by received date, as the age
//     purge deletes (one statement);
//   VQ_BENCH_COMPACTION [service] "service": the cleaner's compaction (cleaner::OptimizeDatabase
//     on the service's handles); "vacuum": VACUUM, PRAGMA wal_checkpoint(TRUNCATE) and
//     PRAGMA optimize as single statements on the write connection, each timed;
//   VQ_BENCH_CONVERT [0] "1": the copy is first put back in the vacuum mode of files made by
//     earlier versions (none), so that opening it times start-up's one full pass that changes it;
//   VQ_BENCH_DIR [<tmp>] where the seed is kept (seed-<emails>, used again by later runs) and
//     each run's copy is made (removed at the end); VQ_BENCH_SEED [keep] "none" seeds afresh
//     into the run's folder and keeps nothing;
//   VQ_BENCH_SAVE_EVERY_MS [100] the pace of the saves; VQ_BENCH_LOG [warn] the log level
//     (debug shows the compaction's steps).
#include <sys/stat.h>
#include <unistd.h>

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

#include "cleaner/optimize.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/waitgroup.h"
#include "db/db.h"
#include "db/vacuum.h"
#include "instr/log/log.h"
#include "models/repo/email/repo.h"

using namespace vq;
using Clock = std::chrono::steady_clock;
namespace email = models::repo::email;
namespace fs = std::filesystem;

namespace {

constexpr auto kSaveDeadline = std::chrono::seconds(15);
constexpr double kSlowSaveMs = 250;

void die(const std::string& what, const core::Error& err) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Message().c_str());
    std::exit(1);
}

std::string env(const char* name, const std::string& def) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : def;
}

double since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

int64_t fileSize(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

double mib(int64_t b) { return static_cast<double>(b) / 1048576; }

// The databases of one folder, opened as the service opens them, closed on destruction.
struct Opened {
    explicit Opened(const std::string& root) {
        auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
        cancel_ = cancel;
        auto opened = db::Open(ctx, wg_, root, "quarantine.db", "", "am.db", "", 0, 0, nullptr,
                               db::OpenOptions{.changeVacuumMode = true});
        if (!opened) die("open", opened.error());
        dbs = *opened;
    }
    ~Opened() {
        cancel_();
        wg_.Wait();
    }
    std::shared_ptr<db::Databases> dbs;

private:
    core::WaitGroup wg_;
    std::function<void()> cancel_;
};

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

void exec(db::sql::DB& db, const char* sql) {
    if (auto r = db.Exec(core::Context::Background(), sql); !r) die(sql, r.error());
}

db::FileInfo info(db::sql::DB& db) {
    auto i = db::ReadFileInfo(core::Context::Background(), db);
    if (!i) die("file info", i.error());
    return *i;
}

// Saves started at a fixed pace on their own threads while running; each records how long it
// took and whether it failed. The pacer also samples the log's size.
class Savers {
public:
    Savers(email::Repo& repo, std::string wal, std::chrono::milliseconds every)
        : repo_(repo), wal_(std::move(wal)), every_(every) {}
    void Start() {
        stop_ = false;
        walPeak_ = fileSize(wal_);
        pacer_ = std::thread([this] {
            while (!stop_) {
                threads_.emplace_back([this] { saveOne(); });
                walPeak_ = std::max(walPeak_.load(), fileSize(wal_));
                std::this_thread::sleep_for(every_);
            }
        });
    }
    void Stop() {
        stop_ = true;
        pacer_.join();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }
    int64_t WalPeak() const { return walPeak_; }
    void Print(const char* phase) {
        std::lock_guard lk(mu_);
        std::vector<double> ms = waits_;
        std::sort(ms.begin(), ms.end());
        auto at = [&](double q) { return ms.empty() ? 0 : ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
        const auto slow = std::count_if(ms.begin(), ms.end(), [](double m) { return m > kSlowSaveMs; });
        std::printf("  saves during %s: n=%zu median %.1f ms  p99 %.1f ms  max %.1f ms  over %.0f ms: %zd  failed %zu%s\n",
                    phase, ms.size(), at(0.5), at(0.99), ms.empty() ? 0 : ms.back(), kSlowSaveMs, slow,
                    failures_.size(), failures_.empty() ? "" : (" (first: " + failures_[0] + ")").c_str());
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
    std::string wal_;
    std::chrono::milliseconds every_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> walPeak_{0};
    std::thread pacer_;
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::vector<double> waits_;
    std::vector<std::string> failures_;
};

void copyDatabases(const std::string& from, const std::string& to) {
    fs::create_directories(to);
    for (const char* f : {"quarantine.db", "quarantine.db-wal", "am.db", "am.db-wal"})
        if (fs::exists(fs::path(from) / f)) fs::copy_file(fs::path(from) / f, fs::path(to) / f);
}

}  // namespace

int main() {
    const int64_t emails = std::max<int64_t>(10, std::atoll(env("VQ_BENCH_EMAILS", "1000000").c_str()));
    const std::string deleteMode = env("VQ_BENCH_DELETE", "scattered");
    const std::string compaction = env("VQ_BENCH_COMPACTION", "service");
    const bool convert = env("VQ_BENCH_CONVERT", "0") == "1";
    const bool keepSeed = env("VQ_BENCH_SEED", "keep") != "none";
    const auto every = std::chrono::milliseconds(std::max(1, std::atoi(env("VQ_BENCH_SAVE_EVERY_MS", "100").c_str())));
    if ((deleteMode != "scattered" && deleteMode != "oldest") || (compaction != "service" && compaction != "vacuum")) {
        std::fprintf(stderr, "VQ_BENCH_DELETE is scattered or oldest, VQ_BENCH_COMPACTION service or vacuum\n");
        return 1;
    }
    instr::log::InitLogger(env("VQ_BENCH_LOG", "warn"), false, {"stderr"});

    const std::string dir = env("VQ_BENCH_DIR", fs::temp_directory_path().string());
    const std::string run = (fs::path(dir) / fmt::format("cleaner-vacuum-run-{}", ::getpid())).string();
    const std::string seedDir = keepSeed ? (fs::path(dir) / fmt::format("cleaner-vacuum-seed-{}", emails)).string() : run;
    if (!keepSeed || !fs::exists(fs::path(seedDir) / "quarantine.db")) {
        fs::create_directories(seedDir);
        Opened o(seedDir);
        auto t0 = Clock::now();
        seed(*o.dbs->QuarantineWrite(), emails);
        exec(*o.dbs->QuarantineWrite(), "PRAGMA wal_checkpoint(TRUNCATE)");
        std::printf("seeded %lld e-mails in %.1f s%s\n", static_cast<long long>(emails), since(t0) / 1000,
                    keepSeed ? fmt::format(", kept in {}", seedDir).c_str() : "");
    } else {
        std::printf("seed of %lld e-mails from %s\n", static_cast<long long>(emails), seedDir.c_str());
    }
    if (keepSeed) copyDatabases(seedDir, run);
    const std::string dbFile = run + "/quarantine.db", wal = dbFile + "-wal";

    if (convert) {
        auto old = db::sql::DB::Open("file:" + dbFile + "?mode=rw");
        if (!old) die("open", old.error());
        auto t0 = Clock::now();
        auto conn = (*old)->Connect(core::Context::Background());
        if (!conn) die("connect", conn.error());
        for (const char* s : {"PRAGMA auto_vacuum = NONE", "VACUUM", "PRAGMA wal_checkpoint(TRUNCATE)"})
            if (auto r = conn->Exec(core::Context::Background(), s); !r) die(s, r.error());
        conn->Close();
        (void)(*old)->Close();
        std::printf("copy put back in vacuum mode none in %.1f s\n", since(t0) / 1000);
    }
    auto t0 = Clock::now();
    auto opened = std::make_unique<Opened>(run);
    auto w = opened->dbs->QuarantineWrite();
    const db::FileInfo start = info(*w);
    std::printf("opened as the service starts in %.1f s: %.1f MiB, vacuum mode %lld\n", since(t0) / 1000,
                mib(start.Bytes()), static_cast<long long>(start.autoVacuum));

    t0 = Clock::now();
    if (deleteMode == "oldest") {
        // The age purge deletes the e-mails received before its cut-off: the oldest.
        const int64_t cutoff = 1700000000 + (emails / 10) * 3;
        auto r = w->Exec(core::Context::Background(), "DELETE FROM eh WHERE received_date <= ?", cutoff);
        if (!r) die("delete", r.error());
    } else {
        exec(*w, "DELETE FROM eh WHERE id_int % 10 = 0");
    }
    exec(*w, "PRAGMA wal_checkpoint(TRUNCATE)");
    const db::FileInfo before = info(*w);
    std::printf("deleted the %s tenth and checkpointed in %.1f s; database %.1f MiB, %.1f MiB of it free pages\n",
                deleteMode.c_str(), since(t0) / 1000, mib(before.Bytes()), mib(before.freePages * before.pageSize));

    auto repo = email::NewRepo(std::make_shared<email::MessageStore>(run, vq::helpers::SystemFileOps()),
                               opened->dbs->Quarantine());
    Savers savers(*repo, wal, every);
    auto bg = core::Context::Background();
    auto phase = [&](const char* name, auto&& work) {
        savers.Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a save or two before it
        auto t = Clock::now();
        work();
        const double ms = since(t);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        savers.Stop();
        std::printf("%s: %.1f ms; log peak %.1f MiB, after %.1f MiB\n", name, ms, mib(savers.WalPeak()), mib(fileSize(wal)));
        savers.Print(name);
    };
    // The saves alone first, for what they take without a compaction on this machine now.
    phase("2 s of saves alone", [] { std::this_thread::sleep_for(std::chrono::seconds(2)); });
    if (compaction == "service") {
        phase("compaction", [&] {
            if (auto st = cleaner::OptimizeDatabase(bg, opened->dbs->Quarantine(), *core::SystemClock()); !st)
                die("compaction", st.error());
        });
    } else {
        for (const char* s : {"VACUUM", "PRAGMA wal_checkpoint(TRUNCATE)", "PRAGMA optimize"})
            phase(s, [&] { exec(*w, s); });
    }
    const db::FileInfo after = info(*w);
    std::printf("database after: %.1f MiB (%.1f MiB given back of %.1f MiB free), %lld free pages left; log %.1f MiB\n",
                mib(after.Bytes()), mib(before.Bytes() - after.Bytes()), mib(before.freePages * before.pageSize),
                static_cast<long long>(after.freePages), mib(fileSize(wal)));
    std::printf("files on disk: database %.1f MiB, log %.1f MiB\n", mib(fileSize(dbFile)), mib(fileSize(wal)));

    opened.reset();
    fs::remove_all(run);
    return 0;
}
