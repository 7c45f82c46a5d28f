// E-mail search over a large index: a quarantine database in a scratch folder is seeded with
// 1,000,000 e-mails (VQ_BENCH_EMAILS overrides the number) spread over 1000 accounts, then
// each benchmark times single calls (one iteration per repetition), so the aggregates give the
// median and the 95th percentile of one call. The "/before" runs time the statements the search
// first used (the totals with DISTINCT over every join, the outer join of the script row
// included), on a read connection without a memory map; "/new-sql" the statements of today on
// such a connection; the plain names the repository itself, on the service's read handle.
//
//   build/bench/email_search_bench [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/context.h"
#include "core/waitgroup.h"
#include "db/db.h"
#include "instr/log/log.h"
#include "models/repo/email/repo.h"

using namespace vq;
using models::repo::email::SearchParams;

namespace {

constexpr int kAccounts = 1000;

std::shared_ptr<db::Databases> gDatabases;  // opened by main
std::shared_ptr<models::repo::email::Repo> gRepo;
std::shared_ptr<db::sql::DB> gPlain;  // read-only, without a memory map

const std::string kFrom =
    " FROM eh INNER JOIN es ON eh.id_int = es.eh_id_int INNER JOIN ea ON eh.id_int = ea.eh_id_int"
    " INNER JOIN er ON eh.id_int = er.eh_id_int";
const std::string kPage =
    "SELECT eh.email_id, eh.size_bytes, eh.received_date, eh.reasons, eh.subject, es.sender, ea.account_name, "
    "er.recipients, si.script_header, si.script_domain, si.script_path" +
    kFrom + " LEFT JOIN script_info si ON eh.id_int = si.eh_id_int";
const std::string kOldCount = "SELECT COUNT(DISTINCT(eh.id_int)) AS cnt" + kFrom +
                              " LEFT JOIN script_info si ON eh.id_int = si.eh_id_int";
const std::string kNewCount = "SELECT COUNT(*) AS cnt" + kFrom;

// A page statement and a count statement, as Search runs them, on the given handle.
void statements(benchmark::State& state, db::sql::DB& h, const std::string& page, const std::string& count,
                const std::function<std::vector<db::sql::Arg>()>& args) {
    auto ctx = core::Context::Background();
    for (auto _ : state) {
        auto a = args();
        if (!page.empty()) {
            auto rows = h.Query(ctx, page, a);
            if (!rows) {
                state.SkipWithError(rows.error().Message().c_str());
                return;
            }
            int items = 0;
            for (;;) {
                auto more = rows->Next();
                if (!more || !*more) break;
                ++items;
            }
            state.counters["items"] = items;
        }
        int64_t n = 0;
        if (auto st = h.QueryRow(ctx, count, a).Scan(n); !st) {
            state.SkipWithError(st.error().Message().c_str());
            return;
        }
        state.counters["max_count"] = static_cast<double>(n);
    }
}

std::string accountName() {
    static int next = 0;
    return fmt::format("account{:04d}", (next++ * 37) % kAccounts);
}
int64_t gEmails = 1000000;

void die(const std::string& what, const core::Error& err) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Message().c_str());
    std::exit(1);
}

// Rows as the service writes them: one eh row and its ea, es and er rows per e-mail, every
// eighth with a script row. Subjects come in eight kinds with a running number.
void seed(const std::shared_ptr<db::sql::DB>& db, int64_t n) {
    auto ctx = core::Context::Background();
    auto tx = db->Begin(ctx, db::sql::TxLock::Immediate);
    if (!tx) die("begin", tx.error());
    const std::string steps[] = {
        fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
            "INSERT INTO eh (email_id, received_date, size_bytes, subject, reasons) "
            "SELECT printf('%08x-0000-4000-8000-%012x', i, i), 1700000000 + i * 3, 1000 + (i * 7919) % 100000, "
            "printf('%s #%d', CASE i % 8 WHEN 0 THEN 'Weekly newsletter' WHEN 1 THEN 'Your invoice' "
            "WHEN 2 THEN 'Password reset' WHEN 3 THEN 'Meeting notes' WHEN 4 THEN 'Order confirmation' "
            "WHEN 5 THEN 'Special offer just for you' WHEN 6 THEN 'Delivery failed' ELSE 'Re: question' END, i), "
            "CASE i % 3 WHEN 0 THEN 'BAYES_SPAM' WHEN 1 THEN 'BAYES_SPAM,URIBL_BLOCKED' ELSE 'DKIM_FAIL' END "
            "FROM n",
            n),
        fmt::format("INSERT INTO ea (eh_id_int, account_name) SELECT id_int, printf('account%04d', id_int % {}) "
                    "FROM eh",
                    kAccounts),
        "INSERT INTO es (eh_id_int, sender) SELECT id_int, printf('sender%d@example%d.org', id_int % 50000, "
        "id_int % 97) FROM eh",
        fmt::format("INSERT INTO er (eh_id_int, recipients) SELECT id_int, printf('user%d@account%04d.example', "
                    "id_int % 20, id_int % {}) FROM eh",
                    kAccounts),
        "INSERT INTO script_info (eh_id_int, script_header, script_domain, script_path) SELECT id_int, "
        "'X-PHP-Script: shop.example/mail.php', 'shop.example', '/var/www/mail.php' FROM eh WHERE id_int % 8 = 0",
    };
    for (const auto& s : steps)
        if (auto r = tx->Exec(ctx, s); !r) die("seed", r.error());
    if (auto r = tx->Commit(); !r) die("commit", r.error());
}

void search(benchmark::State& state, SearchParams p) {
    for (auto _ : state) {
        SearchParams q = p;
        auto r = gRepo->Search(vq::core::Context::Background(), &q);
        if (!r) {
            state.SkipWithError(r.error().Message().c_str());
            return;
        }
        benchmark::DoNotOptimize(r->MaxCount);
        state.counters["items"] = static_cast<double>(r->Items.size());
        state.counters["max_count"] = static_cast<double>(r->MaxCount);
    }
}

// The e-mail list of one account, newest first: a page of 120 plus its total.
void BM_AccountPage(benchmark::State& state) {
    for (auto _ : state) {
        SearchParams p;
        p.AccountName = accountName();
        p.OrderBy = "received_date-";
        auto r = gRepo->Search(vq::core::Context::Background(), &p);
        if (!r) {
            state.SkipWithError(r.error().Message().c_str());
            return;
        }
        state.counters["max_count"] = static_cast<double>(r->MaxCount);
    }
}
const std::string kAccountWhere = " WHERE ea.account_name = ?";
void BM_AccountPageBefore(benchmark::State& state) {
    statements(state, *gPlain, kPage + kAccountWhere + " ORDER BY eh.received_date DESC LIMIT 120",
               kOldCount + kAccountWhere, [] { return std::vector<db::sql::Arg>{accountName()}; });
}
void BM_AccountPageNewSQL(benchmark::State& state) {
    statements(state, *gPlain, kPage + kAccountWhere + " ORDER BY eh.received_date DESC LIMIT 120",
               kNewCount + kAccountWhere, [] { return std::vector<db::sql::Arg>{accountName()}; });
}

// A subject substring over every account (a LIKE scan), a page plus its total.
void BM_SubjectSubstring(benchmark::State& state) {
    static int next = 0;
    SearchParams p;
    p.Subject = fmt::format("reset #{}", 4000 + next++);
    search(state, p);
}

std::string subjectLike() {
    static int next = 0;
    return fmt::format("%reset #{}%", 4000 + next++);
}
const std::string kSubjectWhere = " WHERE eh.subject LIKE ?";
void BM_SubjectSubstringBefore(benchmark::State& state) {
    statements(state, *gPlain, kPage + kSubjectWhere + " LIMIT 120", kOldCount + kSubjectWhere,
               [] { return std::vector<db::sql::Arg>{subjectLike()}; });
}
void BM_SubjectSubstringNewSQL(benchmark::State& state) {
    statements(state, *gPlain, kPage + kSubjectWhere + " LIMIT 120", kNewCount + kSubjectWhere,
               [] { return std::vector<db::sql::Arg>{subjectLike()}; });
}

// The total of the unfiltered list (max_count of a search without filters), alone: the first
// statement, then each change on its own, then the repository's statements on its own handle
// (the tables' own numbers, and the joins counted when those disagree), then the repository.
void BM_CountAllBefore(benchmark::State& state) {
    statements(state, *gPlain, "", kOldCount, [] { return std::vector<db::sql::Arg>{}; });
}
void BM_CountAllNoDistinct(benchmark::State& state) {
    statements(state, *gPlain, "", kNewCount, [] { return std::vector<db::sql::Arg>{}; });
}
void BM_CountAllEhPlain(benchmark::State& state) {
    statements(state, *gPlain, "", "SELECT COUNT(*) AS cnt FROM eh", [] { return std::vector<db::sql::Arg>{}; });
}
// The e-mail table alone, on the service's read handle: what the unfiltered total once was, before
// it counted over the listing's joins (it counted rows that the listing never shows).
void BM_CountAllEhAlone(benchmark::State& state) {
    statements(state, *gDatabases->QuarantineRead(), "", "SELECT COUNT(*) AS cnt FROM eh",
               [] { return std::vector<db::sql::Arg>{}; });
}
// The joins counted row by row, on the service's read handle: what the repository falls back to
// when the tables' own numbers disagree (rows without their joined rows).
void BM_CountAllJoined(benchmark::State& state) {
    statements(state, *gDatabases->QuarantineRead(), "", kNewCount, [] { return std::vector<db::sql::Arg>{}; });
}
// The repository's unfiltered search of a one-e-mail page: its total is nearly all of the time.
void BM_CountAll(benchmark::State& state) {
    SearchParams p;
    p.Limit = 1;
    search(state, p);
}

double p95(const std::vector<double>& v) {
    std::vector<double> s(v);
    std::sort(s.begin(), s.end());
    size_t idx = static_cast<size_t>(0.95 * static_cast<double>(s.size() - 1) + 0.5);
    return s[std::min(idx, s.size() - 1)];
}

void configure(benchmark::internal::Benchmark* b, int repetitions) {
    b->Iterations(1)
        ->Repetitions(repetitions)
        ->ComputeStatistics("p95", p95)
        ->ReportAggregatesOnly(true)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* n = std::getenv("VQ_BENCH_EMAILS")) gEmails = std::max<int64_t>(1, std::atoll(n));
    instr::log::InitLogger("warn", false, {"stderr"});

    std::string tmpl = (std::filesystem::temp_directory_path() / "vq-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const std::string root = tmpl;

    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    core::WaitGroup wg;
    auto opened = db::Open(ctx, wg, root, "quarantine.db", "", "am.db", "", 0, 0, nullptr);
    if (!opened) die("init", opened.error());
    gDatabases = *opened;

    auto t0 = std::chrono::steady_clock::now();
    seed(gDatabases->QuarantineWrite(), gEmails);
    auto seeded = std::chrono::steady_clock::now() - t0;
    std::fprintf(stderr, "seeded %lld e-mails in %.1f s\n", static_cast<long long>(gEmails),
                 std::chrono::duration<double>(seeded).count());
    gRepo = models::repo::email::NewRepo(
        std::make_shared<models::repo::email::MessageStore>(root, helpers::SystemFileOps()), gDatabases->Quarantine());
    auto plain = db::sql::DB::Open("file:" + root + "/quarantine.db" + db::kReadConnOptions);
    if (!plain) die("open", plain.error());
    gPlain = *plain;
    gPlain->SetMaxOpenConns(4);
    gPlain->SetMaxIdleConns(4);

    // One after the other in one process, on the same seeded file.
    configure(benchmark::RegisterBenchmark("AccountPage/before", BM_AccountPageBefore), 200);
    configure(benchmark::RegisterBenchmark("AccountPage/new-sql", BM_AccountPageNewSQL), 200);
    configure(benchmark::RegisterBenchmark("AccountPage", BM_AccountPage), 200);
    configure(benchmark::RegisterBenchmark("SubjectSubstring/before", BM_SubjectSubstringBefore), 20);
    configure(benchmark::RegisterBenchmark("SubjectSubstring/new-sql", BM_SubjectSubstringNewSQL), 20);
    configure(benchmark::RegisterBenchmark("SubjectSubstring", BM_SubjectSubstring), 20);
    configure(benchmark::RegisterBenchmark("CountAll/before", BM_CountAllBefore), 20);
    configure(benchmark::RegisterBenchmark("CountAll/no-distinct", BM_CountAllNoDistinct), 20);
    configure(benchmark::RegisterBenchmark("CountAll/eh-alone-no-mmap", BM_CountAllEhPlain), 20);
    configure(benchmark::RegisterBenchmark("CountAll/eh-alone", BM_CountAllEhAlone), 20);
    configure(benchmark::RegisterBenchmark("CountAll/joined", BM_CountAllJoined), 20);
    configure(benchmark::RegisterBenchmark("CountAll", BM_CountAll), 20);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    gRepo.reset();
    gPlain.reset();
    cancel();
    wg.Wait();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
