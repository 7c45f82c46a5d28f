// The seeded activity database of bench_verdict_compaction: the verdicts' senders (a SenderSet)
// with their domains and accounts, a day and two hours of raw rows, today's hourly rows, 28 days of
// daily rows and free pages of deleted rows, written through the SQLite C API; kept in a cache
// folder and copied for each run. For one thread.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "models/repo/email/repo.h"
#include "verdict_service.h"

namespace benchverdict {

namespace fs = std::filesystem;
using Wall = std::chrono::system_clock;

// Far above the few thousand verdicts per sender a run on every core sends, with the seed's own.
inline constexpr int kSeedSenderLimit = 1000000;
inline constexpr int64_t kHour = 3600, kDay = 86400;
// The raw rows' span: the cleaner's clean-up deletes rows older than 27 hours.
inline constexpr int64_t kRawSpan = 26 * kHour;
inline constexpr int kDailyDays = 28;
inline constexpr int kSeedVersion = 2;  // part of the cache key: a seed of another layout is made anew

[[noreturn]] inline void Die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

inline int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(Wall::now().time_since_epoch()).count();
}

inline int64_t FileSize(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

inline double MiB(int64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

inline std::string UTCText(int64_t t, const char* format) {
    std::time_t s = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// One connection of the seed's; a failing statement ends the benchmark.
class Sqlite {
public:
    explicit Sqlite(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            Die("open " + path + ": " + sqlite3_errmsg(db_));
    }
    ~Sqlite() { sqlite3_close(db_); }
    Sqlite(const Sqlite&) = delete;
    Sqlite& operator=(const Sqlite&) = delete;

    // The first column of the first row, as text ("" when there is none).
    std::string Exec(const std::string& sql) {
        std::string first;
        char* err = nullptr;
        auto cb = [](void* out, int n, char** values, char**) {
            auto* s = static_cast<std::string*>(out);
            if (s->empty() && n > 0 && values[0]) *s = values[0];
            return 0;
        };
        if (sqlite3_exec(db_, sql.c_str(), cb, &first, &err) != SQLITE_OK) {
            std::string msg = err ? err : "?";
            sqlite3_free(err);
            Die(sql.substr(0, 80) + ": " + msg);
        }
        return first;
    }
    int64_t Int(const std::string& sql) { return std::atoll(Exec(sql).c_str()); }
    int64_t Changes() const { return sqlite3_changes64(db_); }

    class Stmt {
    public:
        Stmt(sqlite3* db, const std::string& sql) : db_(db) {
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st_, nullptr) != SQLITE_OK)
                Die(sql + ": " + sqlite3_errmsg(db));
        }
        ~Stmt() { sqlite3_finalize(st_); }
        Stmt(const Stmt&) = delete;
        Stmt& operator=(const Stmt&) = delete;
        // The texts must outlive the step.
        template <typename... A>
        void Run(const A&... args) {
            int i = 0;
            (bind(++i, args), ...);
            if (sqlite3_step(st_) != SQLITE_DONE) Die(std::string("insert: ") + sqlite3_errmsg(db_));
            sqlite3_reset(st_);
        }

    private:
        void bind(int i, const std::string& v) {
            sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
        }
        void bind(int i, int64_t v) { sqlite3_bind_int64(st_, i, v); }
        void bind(int i, int v) { sqlite3_bind_int64(st_, i, v); }
        sqlite3* db_;
        sqlite3_stmt* st_ = nullptr;
    };
    Stmt Prepare(const std::string& sql) { return Stmt(db_, sql); }

private:
    sqlite3* db_ = nullptr;
};

// The seed's objects: the sender e-mails 0..senders-1 first, then the domains, then the accounts,
// numbered as the requests number them. Sender k's domain and account are domain k and account
// k, as long as there are no more accounts than domains and no more domains than senders.
inline int ObjectCount(const SenderSet& s) { return s.senders + s.domains + s.accounts; }
inline int DomainObject(const SenderSet& s, int u) { return s.senders + s.Domain(u); }
inline int AccountObject(const SenderSet& s, int u) { return s.senders + s.domains + s.Account(u); }
inline const char* TablePrefix(const SenderSet& s, int obj) {
    return obj < s.senders ? "so_sender_emails" : obj < s.senders + s.domains ? "so_domains" : "so_accounts";
}

struct Counts {
    int64_t ham = 0, spam = 0;
};

struct SeedInfo {
    int64_t seededAt = 0;  // unix seconds: the raw rows end here
    int64_t rawRows = 0, hourlyRows = 0, dailyRows = 0, freedRows = 0;
    int64_t fileBytes = 0, freeBytes = 0;
    double seconds = 0;
};

// Writes the seed into root (which db::Init migrates first).
inline SeedInfo WriteSeed(const std::string& root, int64_t rows, int64_t freeRows, const SenderSet& set) {
    const auto t0 = Clock::now();
    PrepareDatabases(root, kSeedSenderLimit);
    SeedInfo info;
    info.seededAt = UnixNow();
    const int64_t now = info.seededAt;
    Sqlite db(root + "/am.db");
    // A seed that breaks half-way is thrown away whole, so it needs no journal of its own; the
    // service's write connection puts the file back into WAL mode anyway.
    if (db.Exec("PRAGMA journal_mode=OFF") != "off") Die("journal_mode OFF refused");
    db.Exec("PRAGMA synchronous=OFF");
    db.Exec("PRAGMA cache_size=-262144");
    db.Exec("PRAGMA temp_store=MEMORY");

    const int objects = ObjectCount(set);
    std::vector<std::string> ids(static_cast<size_t>(objects));
    for (auto& id : ids) id = vq::models::repo::email::NewUUIDText();
    db.Exec("BEGIN");
    {
        auto acc = db.Prepare("INSERT INTO so_accounts (id, account_name) VALUES (?, ?)");
        auto dom = db.Prepare("INSERT INTO so_domains (id, account_id, domain_name) VALUES (?, ?, ?)");
        auto snd =
            db.Prepare("INSERT INTO so_sender_emails (id, account_id, domain_id, sender_email) VALUES (?, ?, ?, ?)");
        // Domain k and account k are sender k's, so each is linked as the requests link it.
        for (int k = 0; k < set.accounts; ++k)
            acc.Run(ids[static_cast<size_t>(AccountObject(set, k))], set.AccountName(k));
        for (int k = 0; k < set.domains; ++k)
            dom.Run(ids[static_cast<size_t>(DomainObject(set, k))], ids[static_cast<size_t>(AccountObject(set, k))],
                    set.DomainName(k));
        for (int u = 0; u < set.senders; ++u)
            snd.Run(ids[static_cast<size_t>(u)], ids[static_cast<size_t>(AccountObject(set, u))],
                    ids[static_cast<size_t>(DomainObject(set, u))], set.SenderAddress(u));
    }
    db.Exec("COMMIT");

    // Messages i of n, evenly from `from` over `span`, each with its three rows.
    constexpr int64_t kPerTx = 300000;
    auto insertMessages = [&](int64_t n, int64_t from, int64_t span, std::map<std::pair<int, int64_t>, Counts>* hours) {
        auto ins = db.Prepare("INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) VALUES (?, ?, ?, ?)");
        db.Exec("BEGIN");
        for (int64_t i = 0; i < n; ++i) {
            if (i > 0 && i % kPerTx == 0) {
                db.Exec("COMMIT");
                db.Exec("BEGIN");
            }
            const int u = static_cast<int>((i * 7919) % set.senders);
            const int64_t t = from + i * span / n;
            const bool spam = i % 20 == 19;
            for (int obj : {u, DomainObject(set, u), AccountObject(set, u)}) {
                ins.Run(ids[static_cast<size_t>(obj)], t, int64_t{spam ? 0 : 1}, int64_t{spam ? 1 : 0});
                if (hours) {
                    Counts& c = (*hours)[{obj, t / kHour}];
                    (spam ? c.spam : c.ham) += 1;
                }
            }
        }
        db.Exec("COMMIT");
    };
    // First, so that their pages are whole ones once deleted: the table's rowids and both
    // indexes' entries of a month ago come before everything kept.
    const int64_t freeMessages = freeRows / 3;
    insertMessages(freeMessages, now - 30 * kDay, kDay, nullptr);
    std::map<std::pair<int, int64_t>, Counts> hours;
    const int64_t messages = rows / 3;
    insertMessages(messages, now - kRawSpan + 1, kRawSpan - 1, &hours);
    info.rawRows = messages * 3;

    // What the folds would have made by now: today's hours before the previous one hourly, and
    // every day up to yesterday daily (each day as busy as the raw rows' average).
    const int64_t today = now / kDay * kDay;
    const int64_t foldedBefore = now / kHour * kHour - kHour;
    // An object's share of the messages: 5,000 senders fall unevenly on 200 accounts.
    std::vector<int64_t> sendersOf(static_cast<size_t>(objects), 0);
    for (int u = 0; u < set.senders; ++u)
        for (int obj : {u, DomainObject(set, u), AccountObject(set, u)}) ++sendersOf[static_cast<size_t>(obj)];
    db.Exec("BEGIN");
    for (int obj = 0; obj < objects; ++obj) {
        const std::string prefix = TablePrefix(set, obj);
        const std::string& id = ids[static_cast<size_t>(obj)];
        auto hourly = db.Prepare("INSERT INTO " + prefix +
                                 "_stat_hourly (id, datetime, ham_count_by_senders, spam_count_by_senders, "
                                 "ham_count_by_recipients, spam_count_by_recipients) VALUES (?, ?, ?, ?, ?, ?)");
        for (int64_t h = today / kHour; h * kHour < foldedBefore; ++h) {
            auto it = hours.find({obj, h});
            if (it == hours.end()) continue;
            hourly.Run(id, UTCText(h * kHour, "%Y-%m-%d %H:00:00"), it->second.ham, it->second.spam, it->second.ham,
                       it->second.spam);
            ++info.hourlyRows;
        }
        const int64_t perDay = messages * sendersOf[static_cast<size_t>(obj)] / set.senders * kDay / kRawSpan;
        const int64_t spam = perDay / 20, ham = perDay - spam;
        auto daily = db.Prepare("INSERT INTO " + prefix +
                                "_stat_daily (id, day, ham_count_by_senders, spam_count_by_senders, "
                                "ham_count_by_recipients, spam_count_by_recipients) VALUES (?, ?, ?, ?, ?, ?)");
        for (int d = 1; d <= kDailyDays; ++d) {
            daily.Run(id, UTCText(today - d * kDay, "%Y-%m-%d"), ham, spam, ham, spam);
            ++info.dailyRows;
        }
    }
    db.Exec("COMMIT");

    db.Exec("DELETE FROM so_stats WHERE timestamp < " + std::to_string(now - 27 * kHour));
    info.freedRows = db.Changes();
    if (db.Exec("PRAGMA journal_mode=WAL") != "wal") Die("journal_mode WAL refused");
    info.freeBytes = db.Int("PRAGMA freelist_count") * db.Int("PRAGMA page_size");
    info.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return info;
}

// The seed of these row counts and senders: the cached one while it is young enough, else a new one.
struct Seed {
    std::string root;  // holds am.db and quarantine.db
    SeedInfo info;
    bool cached = false;
};

struct SeedCache {
    std::string dir;  // empty: no cache
    int64_t maxAgeSeconds = 1800;
};

// Without a cache the seed is written under work.
inline Seed ObtainSeed(int64_t rows, int64_t freeRows, const SenderSet& set, const SeedCache& cache,
                       const std::string& work) {
    const std::string& cacheRoot = cache.dir;
    const int64_t maxAge = cache.maxAgeSeconds;
    Seed s;
    if (cacheRoot.empty()) {
        s.root = work + "/seed";
        s.info = WriteSeed(s.root, rows, freeRows, set);
        return s;
    }
    const std::string dir = fmt::format("{}/r{}-f{}-s{}-d{}-a{}-v{}", cacheRoot, rows, freeRows, set.senders,
                                        set.domains, set.accounts, kSeedVersion);
    s.root = dir + "/storage";
    {
        std::ifstream meta(dir + "/seed.meta");
        SeedInfo i;
        if (meta >> i.seededAt >> i.rawRows >> i.hourlyRows >> i.dailyRows >> i.freedRows >> i.freeBytes >> i.seconds) {
            const int64_t age = UnixNow() - i.seededAt;
            if (age >= 0 && age <= maxAge && fs::exists(s.root + "/am.db")) {
                i.fileBytes = FileSize(s.root + "/am.db");
                s.info = i;
                s.cached = true;
                return s;
            }
        }
    }
    // Made beside the cache and renamed into it whole, so that no run finds half a seed.
    const std::string fresh = fmt::format("{}/tmp-{}", cacheRoot, ::getpid());
    fs::remove_all(fresh);
    s.info = WriteSeed(fresh + "/storage", rows, freeRows, set);
    {
        std::ofstream meta(fresh + "/seed.meta");
        const SeedInfo& i = s.info;
        meta << i.seededAt << ' ' << i.rawRows << ' ' << i.hourlyRows << ' ' << i.dailyRows << ' ' << i.freedRows << ' '
             << i.freeBytes << ' ' << i.seconds << '\n';
    }
    fs::remove_all(dir);
    fs::rename(fresh, dir);
    return s;
}

// The copy a run starts from, in its folder.
inline void CopySeed(const Seed& seed, const std::string& root) {
    fs::create_directories(root);
    for (const char* f : {"am.db", "quarantine.db", "am.db-wal", "quarantine.db-wal"})
        if (fs::exists(seed.root + "/" + f))
            fs::copy_file(seed.root + "/" + f, root + "/" + f, fs::copy_options::overwrite_existing);
}

}  // namespace benchverdict
