/*
 * Runs SQL on one SQLite connection: it opens and configures the database, then prepares, binds
 * and steps statements, keeping single-statement texts in a cache for reuse. Scripts run to their
 * end in exec, while queries are handed out as Rows that take over the statement and its watch. A
 * watch ties a statement to its contexts: a context's end interrupts SQLite from outside, and the
 * progress handler and LIKE poll the same watches from inside. Failures during preparing and
 * stepping are then reported as the context's end where there was one. Apart from the interrupt, a
 * connection must be used by one thread at a time.
 */
#include "db/sql/connection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "db/sql/errors.h"
#include "db/sql/like.h"
#include "helpers/fs.h"
#include "db/sql/rows_state.h"

namespace vq::db::sql {

using core::Error;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;

namespace {

// How many virtual-machine steps run between two looks at the watched contexts.
constexpr int kProgressSteps = 100;

// An empty database file of our own, created exclusively with mode 0600 (the mode set
// explicitly, whatever the process's file-creation mask), never through a symlink. The database
// layer has no file-system seam of its own: the system's calls are the ones it makes.
Status createPrivateFile(const std::string& path) {
    helpers::FileOps system;
    helpers::FileWrite how{O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600, true,
                           helpers::FileWrite::Sync::None, EEXIST};
    return helpers::WriteFileSynced(system, path, {}, how);
}

// The first complete statement of a script that SQLite could not prepare, found with SQLite's
// own notion of where a statement ends.
std::string_view firstStatement(std::string_view s) {
    // A ";" inside a literal, a comment or a trigger body does not end a statement. For "SELECT
    // ';'; x" the first cut, "SELECT ';", is incomplete and the second, "SELECT ';';", is
    // returned. The copy gives sqlite3_complete its terminating zero. Without a complete statement
    // the whole text is returned.
    for (size_t i = s.find(';'); i != std::string_view::npos; i = s.find(';', i + 1)) {
        std::string head(s.substr(0, i + 1));
        if (sqlite3_complete(head.c_str())) return s.substr(0, i + 1);
    }
    return s;
}

}  // namespace

// True when the text holds nothing to run: white space, semicolons and comments, as in "; --
// done". A comment left open reaches to the end of the text and counts as blank too.
bool IsBlankSQL(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
            ++i;
        } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
            size_t nl = s.find('\n', i);
            if (nl == std::string_view::npos) return true;
            i = nl + 1;
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            size_t end = s.find("*/", i + 2);
            if (end == std::string_view::npos) return true;
            i = end + 2;
        } else {
            return false;
        }
    }
    return true;
}

// ---- Watch -------------------------------------------------------------------------------

struct Connection::Watch::Flag {
    // Polled without the lock; relaxed order is enough because no other data is published through
    // it.
    std::atomic<bool> fired{false};
    // Guards db: the interrupt is sent under this lock and the watch clears the pointer under it,
    // so the two cannot overlap.
    std::mutex mu;
    sqlite3* db = nullptr;  // cleared before the watch ends, so no interrupt outlives it
};

Connection::Watch::Watch(Connection& c, std::initializer_list<const core::Context*> ctxs) : c_(c) {
    for (const core::Context* ctx : ctxs) {
        if (!ctx) continue;
        Entry e{*ctx, ctx->Deadline(), std::make_shared<Flag>(), 0};
        // Set before the callback is registered, since the context may end at any moment from then
        // on.
        e.flag->db = c.db_;
        std::shared_ptr<Flag> f = e.flag;
        // The callback holds the shared flag and not the watch, so one that runs late still finds
        // valid memory.
        e.id = ctx->OnDone([f] {
            f->fired.store(true, std::memory_order_relaxed);
            std::lock_guard lk(f->mu);
            if (f->db) sqlite3_interrupt(f->db);
        });
        entries_.push_back(std::move(e));
    }
    c_.watches_.push_back(this);
}

// Clearing db comes first: a callback already under way has either finished its interrupt or will
// find null. Only then is it unregistered. Otherwise a late interrupt could hit the connection's
// next statement.
Connection::Watch::~Watch() {
    for (auto& e : entries_) {
        {
            std::lock_guard lk(e.flag->mu);
            e.flag->db = nullptr;
        }
        if (e.id) e.ctx.RemoveOnDone(e.id);
    }
    auto& ws = c_.watches_;
    ws.erase(std::remove(ws.begin(), ws.end(), this), ws.end());
}

// The error to report once a context has ended or its deadline has passed; the first such context
// in the order given wins.
std::optional<Error> Connection::Watch::ended() const {
    for (const auto& e : entries_) {
        if (auto err = e.ctx.Err()) return err;
        // The deadline timer may not have fired yet; the statement is late all the same.
        if (e.deadline && core::SteadyClock::now() >= *e.deadline) return core::ErrDeadlineExceeded;
    }
    return std::nullopt;
}

// The short form of ended() for polling while a statement runs: it looks at the flag and the clock
// and builds no error.
bool Connection::Watch::shouldStop() const {
    for (const auto& e : entries_) {
        if (e.flag->fired.load(std::memory_order_relaxed)) return true;
        if (e.deadline && core::SteadyClock::now() >= *e.deadline) return true;
    }
    return false;
}

// ---- Connection ----------------------------------------------------------------------------

Result<std::unique_ptr<Connection>> Connection::Open(const ConnOptions& opts) {
    // SQLite keeps its memory figures under one process-wide mutex that every allocation of
    // every connection takes: with a request thread a core, the verdicts' reads and the counting
    // writer queue on it. Nothing here reads those figures. It can only be set before SQLite's
    // first use, so a later call (SQLITE_MISUSE) leaves the figures on and changes nothing else.
    static const bool noMemoryFigures = [] {
        (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)noMemoryFigures;
    // The file has to exist before sqlite3_open_v2, which would otherwise create it with a mode
    // that depends on the process's mask.
    if (opts.mayCreate() && !opts.path.empty()) VQ_TRY(createPrivateFile(opts.path));
    std::unique_ptr<Connection> c(new Connection(opts));
    // NOMUTEX leaves out SQLite's own lock per connection, so the callers must not share a
    // connection between threads at the same time.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(opts.uri.c_str(), &c->db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually returns a handle even when opening fails; it carries the message and
        // still has to be closed. Clearing db_ keeps the destructor from closing it again.
        Error e = SQLiteError(rc, c->db_ ? sqlite3_errmsg(c->db_) : sqlite3_errstr(rc));
        sqlite3_close_v2(c->db_);
        c->db_ = nullptr;
        return Fail(e);
    }
    sqlite3_extended_result_codes(c->db_, 1);
    sqlite3_busy_timeout(c->db_, opts.busyTimeoutMs);
    sqlite3_progress_handler(c->db_, kProgressSteps, &Connection::progress, c.get());
    // One step of a statement may hold a match of LIKE that runs for minutes (one row's): the
    // match asks the same watches as it goes.
    if (int rc2 = RegisterLike(c->db_, [](void* self) { return progress(self) != 0; }, c.get()); rc2 != SQLITE_OK)
        return Fail(SQLiteError(rc2, sqlite3_errmsg(c->db_)));

    Watch none(*c, {});
    if (opts.journalMode) VQ_TRY(c->exec(none, "PRAGMA journal_mode = " + *opts.journalMode, {}));
    if (opts.synchronous) VQ_TRY(c->exec(none, fmt::format("PRAGMA synchronous = {}", *opts.synchronous), {}));
    VQ_TRY(c->exec(none, opts.foreignKeys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF", {}));
    if (opts.mmapSize) VQ_TRY(c->exec(none, fmt::format("PRAGMA mmap_size = {}", *opts.mmapSize), {}));
    if (opts.walAutoCheckpoint)
        VQ_TRY(c->exec(none, fmt::format("PRAGMA wal_autocheckpoint = {}", *opts.walAutoCheckpoint), {}));
    // A negative cache_size is in KiB, a positive one in pages: 2000 here becomes -2000, about 2
    // MB whatever the page size.
    if (opts.cacheKiB) VQ_TRY(c->exec(none, fmt::format("PRAGMA cache_size = -{}", *opts.cacheKiB), {}));
    if (opts.journalSizeLimit)
        VQ_TRY(c->exec(none, fmt::format("PRAGMA journal_size_limit = {}", *opts.journalSizeLimit), {}));
    return c;
}

// The cached statements are finalized before the close. If others are still open, sqlite3_close_v2
// defers the real close until they are finalized.
Connection::~Connection() {
    for (auto& [sql, e] : cache_) sqlite3_finalize(e.st);
    cache_.clear();
    cachedByStmt_.clear();
    if (db_) sqlite3_close_v2(db_);
}

// A nonzero result makes SQLite abort the running statement with SQLITE_INTERRUPT. One ended watch
// among those registered on the connection is enough.
int Connection::progress(void* self) {
    auto* c = static_cast<Connection*>(self);
    for (const Watch* w : c->watches_)
        if (w->shouldStop()) return 1;
    return 0;
}

Error Connection::failure(int rc, const Watch* w) const {
    const char* msg = db_ ? sqlite3_errmsg(db_) : nullptr;
    // The SQLite error is built first, while its message is still current. An ended context then
    // replaces it, so the caller sees a passed deadline and not a bare "interrupted".
    Error sqlErr = SQLiteError(rc, msg);
    if (w)
        if (auto e = w->ended()) return *e;
    return sqlErr;
}

// wholeString says that sql is the caller's full text, which makes it usable as a cache key. If
// the cached statement is in use, for instance by Rows still open on the same text, a second one
// is prepared outside the cache. A text is cached only when nothing but blanks follows its first
// statement, so a cached statement never has a tail to run.
Result<Connection::Prepared> Connection::prepare(std::string_view sql, bool wholeString, const Watch* w) {
    if (wholeString) {
        auto it = cache_.find(sql);
        if (it != cache_.end() && !it->second.inUse) {
            it->second.inUse = true;
            return Prepared{it->second.st, true, {}};
        }
    }
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                wholeString ? SQLITE_PREPARE_PERSISTENT : 0, &st, &tail);
    // A context that ends during the parse interrupts it too: the context's end is the error.
    if (rc != SQLITE_OK) return Fail(failure(rc, w));
    std::string_view rest = tail ? std::string_view(tail, sql.data() + sql.size() - tail) : std::string_view{};
    if (wholeString && st && IsBlankSQL(rest) && !cache_.contains(sql)) {
        // When the cache is full, the first idle entry met makes room. If they are all in use, the
        // new statement stays uncached and is finalized on release.
        if (cache_.size() >= kMaxCached) {
            for (auto it = cache_.begin(); it != cache_.end(); ++it)
                if (!it->second.inUse) {
                    cachedByStmt_.erase(it->second.st);
                    sqlite3_finalize(it->second.st);
                    cache_.erase(it);
                    break;
                }
        }
        if (cache_.size() < kMaxCached) {
            auto it = cache_.emplace(std::string(sql), CacheEntry{st, true}).first;
            // Points at the entry inside cache_, so both maps must be changed together.
            cachedByStmt_.emplace(st, &it->second);
            return Prepared{st, true, {}};
        }
    }
    return Prepared{st, false, rest};
}

// The caller owns the result and must finalize it. SQLite gives no statement for a text of blanks
// and comments, which is refused here, as is a second statement after the first.
Result<sqlite3_stmt*> Connection::prepareOwned(std::string_view sql) {
    auto p = VQ_TRY(prepare(sql, false));
    if (!p.st) return Fail("sql: empty statement");
    if (!IsBlankSQL(p.tail)) {
        sqlite3_finalize(p.st);
        return Fail("sql: a prepared statement holds one statement");
    }
    return p.st;
}

void Connection::finalize(sqlite3_stmt* st) {
    if (st) sqlite3_finalize(st);
}

void Connection::release(sqlite3_stmt* st, bool cached) {
    if (!st) return;
    if (!cached) {
        sqlite3_finalize(st);
        return;
    }
    // The reset ends the statement's hold on its read snapshot or locks. The bindings must go as
    // well: exec binds text and blobs by pointer, and those arguments may not outlive the call.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (auto it = cachedByStmt_.find(st); it != cachedByStmt_.end()) {
        it->second->inUse = false;
        return;
    }
    sqlite3_finalize(st);  // evicted meanwhile: not reachable from the cache any more
}

// With keep, SQLite stores only pointers to text and blobs, so args must stay alive until the
// bindings are cleared; without it SQLite copies them, as a statement stepped later needs. The
// count must match exactly, because SQLite would silently read an unbound parameter as NULL.
Status Connection::bind(sqlite3_stmt* st, std::span<const Arg> args, bool keep) {
    auto lifetime = keep ? SQLITE_STATIC : SQLITE_TRANSIENT;
    int want = sqlite3_bind_parameter_count(st);
    if (static_cast<size_t>(want) != args.size())
        return Fail(fmt::format("sql: expected {} arguments, got {}", want, args.size()));
    for (size_t i = 0; i < args.size(); ++i) {
        int idx = static_cast<int>(i) + 1;
        int rc = std::visit(
            [&](const auto& v) -> int {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::nullptr_t>) return sqlite3_bind_null(st, idx);
                else if constexpr (std::is_same_v<T, int64_t>) return sqlite3_bind_int64(st, idx, v);
                else if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(st, idx, v);
                else if constexpr (std::is_same_v<T, std::string>)
                    return sqlite3_bind_text64(st, idx, v.data(), v.size(), lifetime, SQLITE_UTF8);
                else {
                    // An empty blob may have a null data pointer, which SQLite would bind as NULL;
                    // a zeroblob of length 0 stays a blob.
                    if (v.empty()) return sqlite3_bind_zeroblob(st, idx, 0);
                    return sqlite3_bind_blob64(st, idx, v.data(), v.size(), lifetime);
                }
            },
            args[i].value());
        if (rc != SQLITE_OK) return Fail(failure(rc, nullptr));
    }
    return Ok();
}

Result<ExecResult> Connection::runToEnd(const Watch& w, sqlite3_stmt* st) {
    for (;;) {
        int rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) continue;
        if (rc == SQLITE_DONE) break;
        return Fail(failure(rc, &w));
    }
    return ExecResult{sqlite3_last_insert_rowid(db_), sqlite3_changes64(db_)};
}

// Runs a script statement by statement and hands out args in order: with two parameters in the
// first statement and one in the second, the first takes args 0 and 1, the second arg 2. The
// result is the last statement's. There is no transaction of its own, so outside one the earlier
// statements stay in effect when a later one fails or the argument count proves wrong.
Result<ExecResult> Connection::exec(const Watch& w, std::string_view sql, std::span<const Arg> args,
                                    std::string_view* failedStatement) {
    if (auto e = w.ended()) return Fail(*e);
    ExecResult res;
    size_t used = 0;
    std::string_view rest = sql;
    bool first = true;
    for (;;) {
        // The statement's own text: from the end of the previous one to the parser's tail.
        auto noteFailed = [&](std::string_view tail) {
            if (!failedStatement) return;
            // A null tail means that preparing failed and the parser gave no end, so the end is
            // searched for in the text.
            std::string_view stmt = tail.data() ? rest.substr(0, tail.data() - rest.data()) : firstStatement(rest);
            size_t b = 0;
            while (b < stmt.size() && (stmt[b] == ' ' || stmt[b] == '\n' || stmt[b] == '\t' || stmt[b] == '\r')) ++b;
            *failedStatement = stmt.substr(b);
        };
        // Only the first round has the caller's full text in hand; the remainders of a script are
        // not looked up or cached.
        auto p = prepare(rest, first, &w);
        if (!p) {
            noteFailed({});
            return Fail(p.error());
        }
        first = false;
        if (!p->st) break;
        // A cached statement fills its whole text, so its tail is empty. It still points at the
        // end of rest, because a null pointer would tell noteFailed that preparing had failed.
        std::string_view tail = p->cached ? std::string_view(rest.data() + rest.size(), 0) : p->tail;
        size_t n = static_cast<size_t>(sqlite3_bind_parameter_count(p->st));
        if (used + n > args.size()) {
            release(p->st, p->cached);
            return Fail(fmt::format("sql: expected {} arguments, got {}", used + n, args.size()));
        }
        auto b = bind(p->st, args.subspan(used, n), true);
        if (!b) {
            release(p->st, p->cached);
            return Fail(b.error());
        }
        used += n;
        auto r = runToEnd(w, p->st);
        release(p->st, p->cached);
        if (!r) {
            noteFailed(tail);
            return Fail(r.error());
        }
        res = *r;
        rest = tail;
        if (IsBlankSQL(rest)) break;
    }
    // Surplus arguments show only here, after the statements have run.
    if (used != args.size()) return Fail(fmt::format("sql: expected {} arguments, got {}", used, args.size()));
    return res;
}

// Prepares and binds but does not step, so errors of the run itself appear when the Rows are read.
Result<Rows> Connection::query(std::unique_ptr<Watch> w, std::string_view sql, std::span<const Arg> args,
                               std::shared_ptr<void> owner) {
    // On failure the watch must end before the owner hands the connection back.
    auto fail = [&](Error e) -> Result<Rows> {
        w.reset();
        owner.reset();
        return Fail(std::move(e));
    };
    if (auto e = w->ended()) return fail(*e);
    auto p = prepare(sql, true, w.get());
    if (!p) return fail(p.error());
    if (!p->st) return fail(Error::New("sql: empty query"));
    if (!IsBlankSQL(p->tail)) {
        release(p->st, p->cached);
        return fail(Error::New("sql: a query holds one statement"));
    }
    if (auto b = bind(p->st, args); !b) {
        release(p->st, p->cached);
        return fail(b.error());
    }
    // From here on the Rows state holds the statement, the watch and the owner; kind records
    // whether the statement goes back to the cache or belongs to the Rows alone.
    auto s = std::make_unique<Rows::State>();
    s->conn = this;
    s->st = p->st;
    s->kind = p->cached ? Rows::State::Kind::Cached : Rows::State::Kind::Owned;
    s->watch = std::move(w);
    s->owner = std::move(owner);
    return Rows(std::move(s));
}

// The statement stays the caller's, so a failure here does not finalize it and the Rows only
// borrow it. The reset comes first because SQLite refuses to bind to a statement in mid-run; it
// also cuts off earlier Rows on the same statement.
Result<Rows> Connection::queryPrepared(std::unique_ptr<Watch> w, sqlite3_stmt* st, std::span<const Arg> args) {
    if (auto e = w->ended()) return Fail(*e);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    VQ_TRY(bind(st, args));
    auto s = std::make_unique<Rows::State>();
    s->conn = this;
    s->st = st;
    s->kind = Rows::State::Kind::Borrowed;
    s->watch = std::move(w);
    return Rows(std::move(s));
}

// Asks SQLite instead of keeping a flag, since SQLite may roll back by itself after errors such as
// a full disk.
bool Connection::inTransaction() const { return db_ && !sqlite3_get_autocommit(db_); }

Status Connection::rollbackQuietly() {
    if (!inTransaction()) return Ok();
    // The empty watch lets the rollback start even if the context that caused it has ended. A
    // failed ROLLBACK counts only when the transaction is still open afterwards.
    Watch none(*this, {});
    auto r = exec(none, "ROLLBACK", {});
    if (!r && inTransaction()) return Fail(r.error());
    return Ok();
}

}  // namespace vq::db::sql
