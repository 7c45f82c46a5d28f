// The statistics view over a large activity-monitor database: 5,000 accounts, each with four
// domains of five sender addresses (100,000 addresses) and one script; a day of raw rows (every
// address and script sends `messages` a day, counted for it and its parents), 29 days
// of daily rows and today's hourly rows for every object. The database is built once in a
// scratch folder (or reused from the folder given). Prints the median and 95th percentile of
// a few kinds of view, then the latency of outgoing verdicts through the whole chain (all six
// plugins, find-or-create and the ham count) at 4 threads, without and with views running in
// a loop beside them.
//
//   build/bench/bench_am_view [messages per object and day, default 4] [database folder to keep]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/context.h"
#include "core/waitgroup.h"
#include "db/db.h"
#include "instr/log/log.h"
#include "activitymonitor/http_api.h"
#include "notifications/notifier.h"
#include "models/am/sender_object.h"
#include "models/am/view/view.h"

using namespace vq;
using namespace vq::models::am;
using Steady = std::chrono::steady_clock;

namespace {

// An address is one number from 0 to 99,999, and accountOf, domainOf and slotOf take it apart in
// the order seed nests its loops: account, then domain, then address. Address 47 is account 47 /
// 20 = 2, domain 47 / 5 % 4 = 1, slot 47 % 5 = 2, so s2@d1-00002.example. Changing a constant
// keeps the two in step, but a kept database still holds the old layout.
constexpr int kAccounts = 5000, kDomainsPerAccount = 4, kAddressesPerDomain = 5;
constexpr int kAddresses = kAccounts * kDomainsPerAccount * kAddressesPerDomain;
constexpr int kDailyDays = 29;

// Ends the whole process from whichever thread calls it. std::exit does not unwind main, so the
// clean-up at main's end is skipped.
void die(const std::string& what, const core::Error& err) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Message().c_str());
    std::exit(1);
}

std::string accountName(int a) { return fmt::format("account{:05d}", a); }
std::string domainName(int a, int d) { return fmt::format("d{}-{:05d}.example", d, a); }
std::string address(int a, int d, int s) { return fmt::format("s{}@{}", s, domainName(a, d)); }
int accountOf(int addr) { return addr / (kDomainsPerAccount * kAddressesPerDomain); }
int domainOf(int addr) { return addr / kAddressesPerDomain % kDomainsPerAccount; }
int slotOf(int addr) { return addr % kAddressesPerDomain; }

// gmtime_r makes the text UTC whatever the machine's time zone, which matches the day and hour
// bounds that seed computes from unix seconds. The longest text used here is 19 characters, well
// within the buffer.
std::string utc(int64_t secs, const char* fmtText) {
    std::time_t t = secs;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, fmtText, &tm);
    return buf;
}

// Builds the rows in one transaction of prepared statements.
void seed(const std::shared_ptr<db::sql::DB>& db, int messages) {
    const auto& ctx = core::Context::Background();
    auto tx = db->Begin(ctx);
    if (!tx) die("begin", tx.error());
    // Ends the program when a statement cannot be prepared, so the statements below are used
    // without a check.
    auto prep = [&](const char* sql) {
        auto st = tx->Prepare(ctx, sql);
        if (!st) die("prepare", st.error());
        return std::move(*st);
    };
    auto acc = prep("INSERT INTO so_accounts (id, account_name, limits) VALUES (?, ?, ?)");
    auto dom = prep("INSERT INTO so_domains (id, account_id, domain_name, limits) VALUES (?, ?, ?, -1)");
    auto se = prep("INSERT INTO so_sender_emails (id, account_id, domain_id, sender_email, limits) VALUES (?, ?, ?, ?, -1)");
    auto scr = prep("INSERT INTO so_scripts (id, account_id, script_name, limits) VALUES (?, ?, 'mailer.php', -1)");
    auto raw = prep("INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) VALUES (?, ?, ?, ?)");
    std::vector<db::sql::Stmt> hourly, daily;
    // The order here fixes the kind numbers that aggregates takes: 0 account, 1 domain, 2 sender
    // e-mail, 3 script. Reordering the list without the calls below would put rows into another
    // type's tables.
    for (auto t : {constants::SoTypeAccount, constants::SoTypeDomain, constants::SoTypeSenderEmail,
                   constants::SoTypeScript}) {
        hourly.push_back(prep(fmt::format("INSERT INTO {} (id, datetime, ham_count_by_senders, spam_count_by_senders, "
                                          "ham_count_by_recipients, spam_count_by_recipients) VALUES (?, ?, ?, ?, ?, ?)",
                                          constants::HourlyTable(t)).c_str()));
        daily.push_back(prep(fmt::format("INSERT INTO {} (id, day, ham_count_by_senders, spam_count_by_senders, "
                                         "ham_count_by_recipients, spam_count_by_recipients) VALUES (?, ?, ?, ?, ?, ?)",
                                         constants::DailyTable(t)).c_str()));
    }
    auto exec = [&](db::sql::Stmt& st, auto&&... args) {
        if (auto r = st.Exec(ctx, args...); !r) die("insert", r.error());
    };

    const int64_t now = std::time(nullptr);
    // Integer division cuts the time down to the last UTC midnight, where the hourly rows begin
    // and from which the daily rows count back.
    const int64_t today = now / 86400 * 86400;
    std::mt19937 rng(42);
    // Raw rows fall in the 24 hours before now, so they usually span two calendar days. The fixed
    // generator seed repeats the same offsets from now on each seeding with the same library.
    std::uniform_int_distribution<int64_t> inDay(now - 86400, now - 1);
    int64_t rawRows = 0, hourlyRows = 0, dailyRows = 0;
    // Every message of an edge (address or script) is a raw row of the edge and of each parent.
    auto sends = [&](std::initializer_list<std::string> chain) {
        for (int m = 0; m < messages; ++m) {
            int64_t ts = inDay(rng);
            // Every fifth message is spam, counted from 0 for each edge. With the default 4
            // messages m stops at 3, so the raw rows are then all ham.
            bool spam = m % 5 == 4;
            // The rows of one message share time and counts. By default an account gets 84 raw
            // rows: 4 from its script and 4 from each of its 20 addresses.
            for (const auto& o : chain) exec(raw, o, ts, spam ? 0 : 2, spam ? 2 : 0);
            rawRows += static_cast<int64_t>(chain.size());
        }
    };
    auto aggregates = [&](int kind, const std::string& id) {
        // Only hours that have ended get a row: at 02:30 UTC these are 00:00 and 01:00, and just
        // after midnight there are none.
        for (int64_t h = today; h + 3600 <= now; h += 3600, ++hourlyRows)
            exec(hourly[kind], id, utc(h, "%Y-%m-%d %H:00:00"), 1, 0, 2, 0);
        // Day 1 is yesterday; today gets no daily row. The counts are the same for every object,
        // so a parent's daily row is not the sum of its children's. All 130,000 objects together
        // get 3,770,000 rows.
        for (int d = 1; d <= kDailyDays; ++d, ++dailyRows)
            exec(daily[kind], id, utc(today - d * 86400, "%Y-%m-%d"), messages, 1, messages * 2, 2);
    };
    for (int a = 0; a < kAccounts; ++a) {
        std::string aid = fmt::format("acc-{:05d}", a);
        // Every tenth account, 500 in all, has a limit of 100; the others have -1, as do all
        // domains, addresses and scripts. Each parent is inserted before the rows that carry its
        // id.
        exec(acc, aid, accountName(a), a % 10 == 0 ? 100 : -1);
        aggregates(0, aid);
        std::string sid = fmt::format("scr-{:05d}", a);
        exec(scr, sid, aid);
        aggregates(3, sid);
        sends({sid, aid});
        for (int d = 0; d < kDomainsPerAccount; ++d) {
            std::string did = fmt::format("dom-{:05d}-{}", a, d);
            exec(dom, did, aid, domainName(a, d));
            aggregates(1, did);
            for (int s = 0; s < kAddressesPerDomain; ++s) {
                std::string eid = fmt::format("se-{:05d}-{}-{}", a, d, s);
                exec(se, eid, aid, did, address(a, d, s));
                aggregates(2, eid);
                sends({eid, did, aid});
            }
        }
    }
    if (auto st = tx->Commit(); !st) die("commit", st.error());
    // One transaction this size leaves the whole database in the WAL; a running service never
    // has more than its checkpoint threshold there.
    if (auto r = db->Exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)"); !r) die("checkpoint", r.error());
    std::printf("seeded: %d accounts, %d domains, %d addresses, %d scripts; %lld raw, %lld hourly, %lld daily rows\n",
                kAccounts, kAccounts * kDomainsPerAccount, kAddresses, kAccounts, static_cast<long long>(rawRows),
                static_cast<long long>(hourlyRows), static_cast<long long>(dailyRows));
}

struct Quantiles {
    double p50, p95, p99;
    size_t n;
};

// Takes the nearest rank of the sorted values. Of 20 values, p50 is index 10, p95 is index 18 (19
// * 0.95 + 0.5 = 18.55, cut down) and p99 is the largest. There must be at least one value, as
// size() - 1 is unsigned and would wrap at zero.
Quantiles quantiles(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.95), at(0.99), v.size()};
}

// The case numbers are the indexes of kVariantNames, and main's loop runs over all five; a new
// kind needs all three changed. Any other number gives the view's defaults.
view::AggregatedView variant(int k) {
    view::AggregatedView v;
    switch (k) {
        case 1: v.OrderBy = "messages-"; break;
        case 2: v.Limit = 100; v.Offset = 2500; break;
        // No account has exactly this name: the 1,000 names account01000 to account01999 begin
        // with it.
        case 3: v.AccountName = "account01"; break;
        case 4: v.RateLimitedOnly = true; break;
        default: break;
    }
    return v;
}
const char* kVariantNames[] = {"default page (25, by name)", "order by messages-", "100 accounts at offset 2500",
                               "account filter \"account01\"", "rate-limited only"};

// Only Select is timed, not the making of the view or the context. A failed view ends the
// benchmark, so no failed run enters the figures.
double selectOnce(const Env& env, int k) {
    auto v = variant(k);
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), view::kSelectTimeout);
    auto start = Steady::now();
    auto page = v.Select(ctx, env);
    double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    cancel();
    if (!page) die("view", page.error());
    return ms;
}

// One outgoing verdict through the whole chain for one address: find-or-create, the six
// plugins and the ham count. False on any error (printed).
bool verdict(activitymonitor::API& api, int addr, int64_t n) {
    int a = accountOf(addr), d = domainOf(addr);
    activitymonitor::v1::TessarinReq req;
    req.Accounts.push_back({accountName(a), {{domainName(a, d), address(a, d, slotOf(addr))}}});
    req.AuthName = address(a, d, slotOf(addr));
    req.RcptCount = 1;
    // The id joins address and n. The warm-up passes -1 and the timed runs pass 0 or more, so the
    // two never share an id.
    auto ctx = WithMTAID(core::Context::Background(), fmt::format("bench-{}-{}", addr, n));
    auto got = api.Analyze(ctx, req);
    if (!got) std::fprintf(stderr, "verdict: %s\n", got.error().Message().c_str());
    return bool(got);
}

// Verdict latencies at `threads` threads for `seconds`, with `views` view loops beside them.
Quantiles verdicts(const std::shared_ptr<const Env>& env, activitymonitor::API& api, int threads, int views,
                   double seconds, size_t* viewsRun) {
    std::atomic<bool> stop{false};
    std::atomic<size_t> viewCount{0};
    std::vector<std::thread> loops;
    for (int v = 0; v < views; ++v)
        loops.emplace_back([&, v] {
            // Loops alternate between the default page and the order by messages. The second loop
            // starts with the other kind.
            for (int k = v; !stop; ++k) {
                selectOnce(*env, k % 2);
                ++viewCount;
            }
        });
    // Each worker appends to its own vector, so the timings need no lock; they are pooled after
    // the join.
    std::vector<std::vector<double>> us(threads);
    std::vector<std::thread> workers;
    auto until = Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            // The generator's seed depends only on the thread's number, so each round draws the
            // same sequence of addresses, with or without views.
            std::mt19937 rng(t + 1);
            std::uniform_int_distribution<int> pick(0, kAddresses - 1);
            // The deadline is checked before a verdict starts, so the last one may end after it
            // and still counts.
            for (int64_t n = 0; Steady::now() < until; ++n) {
                auto start = Steady::now();
                // n * threads + t keeps the numbers of the threads apart within a round: of 4
                // threads, thread 1 uses 1, 5, 9 and so on.
                if (!verdict(api, pick(rng), n * threads + t)) std::exit(1);
                us[t].push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
            }
        });
    for (auto& w : workers) w.join();
    // The views stop only once all workers have ended, so verdicts are timed beside them to the
    // last. The count is read after the join and is therefore final.
    stop = true;
    for (auto& l : loops) l.join();
    if (viewsRun) *viewsRun = viewCount;
    std::vector<double> all;
    for (auto& v : us) all.insert(all.end(), v.begin(), v.end());
    return quantiles(std::move(all));
}

}  // namespace

int main(int argc, char** argv) {
    int messages = argc > 1 ? std::atoi(argv[1]) : 4;
    // Zero, a negative number or text that is no number falls back to the default.
    if (messages <= 0) messages = 4;
    std::string root = argc > 2 ? argv[2] : "";
    bool keep = !root.empty();
    if (!keep) {
        root = (std::filesystem::temp_directory_path() / "vq-bench-XXXXXX").string();
        if (!::mkdtemp(root.data())) return 1;
    }
    std::filesystem::create_directories(root);
    // Must be looked up before db::Open, after which a new folder can hold the file too. A
    // database found here is not seeded again: its rows keep their dates and the messages argument
    // has no effect.
    bool fresh = !std::filesystem::exists(std::filesystem::path(root) / "am.db");
    instr::log::InitLogger("error", false, {"stderr"});

    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    core::WaitGroup wg;
    auto opened = db::Open(ctx, wg, root, "quarantine.db", "", "am.db", "", 0, 0, nullptr);
    if (!opened) die("init", opened.error());
    const std::shared_ptr<db::Databases> dbs = *opened;
    {
        if (fresh) {
            auto t0 = Steady::now();
            seed(dbs->AMWrite(), messages);
            std::printf("seeding took %.1f s\n", std::chrono::duration<double>(Steady::now() - t0).count());
        } else {
            std::printf("reusing the database in %s\n", root.c_str());
        }
        auto clock = core::SystemClock();
        serverlimits::CachedServerLimits limits(dbs->AM(), clock);
        if (auto st = limits.sync(); !st) die("server limits", st.error());
        // The sender-object cache is switched off for the views and the verdicts alike.
        SoCache cache([] { return false; }, clock);
        aggregator::AggregationCache aggregations(clock);
        // Env holds plain pointers to limits, cache and aggregations. They are declared before it
        // in this block and so outlive it.
        auto env = std::make_shared<const Env>(Env{dbs->AM(), clock, &limits, &cache, &aggregations});

        for (int k = 0; k < 5; ++k) {
            selectOnce(*env, k);  // warm the page cache
            std::vector<double> ms;
            for (int i = 0; i < 20; ++i) ms.push_back(selectOnce(*env, k));
            auto q = quantiles(ms);
            std::printf("view, %-30s median %7.1f ms   p95 %7.1f ms   (%zu runs)\n", kVariantNames[k], q.p50, q.p95,
                        q.n);
        }
        std::fflush(stdout);
        notifications::NoOpNotifier notifier;
        auto api = activitymonitor::HewHTTPAPI(env, notifier, {"whitelist", "rate", "spbl", "pbl", "age", "burst"});
        if (!api) die("facade", api.error());
        // A verdict for every address once, untimed: its rows and its daily reads are then
        // warm, as on a server that has run for a day.
        {
            std::atomic<int> next{0};
            std::vector<std::thread> warm;
            for (int t = 0; t < 8; ++t)
                warm.emplace_back([&] {
                    // Each address goes to exactly one of the 8 threads; a thread ends when it
                    // draws an index past the last address.
                    for (int i; (i = next.fetch_add(1)) < kAddresses;)
                        if (!verdict(**api, i, -1)) std::exit(1);
                });
            for (auto& w : warm) w.join();
        }
        // The closing round without views follows 30 seconds of verdicts. Set against the first
        // round, it shows how far the latency has drifted apart from the views.
        for (int views : {0, 1, 2, 0}) {
            size_t viewsRun = 0;
            auto q = verdicts(env, **api, 4, views, 10.0, &viewsRun);
            std::printf("verdict, 4 threads, %d view loop(s): p50 %6.0f us   p99 %6.0f us   (%zu verdicts, %zu views)\n",
                        views, q.p50, q.p99, q.n, viewsRun);
            std::fflush(stdout);
        }
    }
    // The block above has ended, so the API, the environment and the caches are gone before the
    // context is cancelled. The wait comes before the scratch folder is removed, so that work tied
    // to the wait group has ended by then.
    cancel();
    wg.Wait();
    if (!keep) {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    return 0;
}
