// One SQLite connection: opening from a connection string with its per-connection settings,
// the cache of prepared statements, and the watch that cuts a running statement short when
// its context ends (progress handler plus sqlite3_interrupt). A Connection is used by one
// thread at a time (the pool lends it out); only the interrupt may come from another thread.
// This is the layer below DB/Conn/Tx; other packages use those instead.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "db/sql/options.h"
#include "db/sql/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vq::db::sql {

struct ExecResult {
    int64_t lastInsertId = 0;
    int64_t rowsAffected = 0;
    int64_t LastInsertId() const { return lastInsertId; }
    int64_t RowsAffected() const { return rowsAffected; }
};

class Rows;

class Connection {
public:
    // Creates the database file with mode 0600 when it is missing and may be created, so that
    // SQLite's -wal and -shm files, which take the database file's mode, get 0600 as well.
    static core::Result<std::unique_ptr<Connection>> Open(const ConnOptions& opts);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Watches contexts while statements run on this connection; nestable (a transaction's
    // context plus a statement's). Non-movable: the connection keeps its address.
    class Watch {
    public:
        Watch(Connection& c, std::initializer_list<const core::Context*> ctxs);
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
        // The error of the first watched context that has ended (or whose deadline passed).
        std::optional<core::Error> ended() const;
        bool shouldStop() const;

    private:
        struct Flag;
        struct Entry {
            core::Context ctx;
            std::optional<core::SteadyClock::time_point> deadline;
            std::shared_ptr<Flag> flag;
            uint64_t id = 0;
        };
        Connection& c_;
        std::vector<Entry> entries_;
    };

    // Runs every statement of sql in order (SQLite's own parser splits them), binding args
    // left to right across the statements. Rows of a query are stepped through and dropped.
    // When failedStatement is given, a failure leaves there the text of the statement that failed.
    core::Result<ExecResult> exec(const Watch& w, std::string_view sql, std::span<const Arg> args,
                                  std::string_view* failedStatement = nullptr);
    // One statement; its rows are read through the returned Rows, which keeps the watch.
    core::Result<Rows> query(std::unique_ptr<Watch> w, std::string_view sql, std::span<const Arg> args,
                             std::shared_ptr<void> owner = nullptr);
    // Rows of a statement prepared by the caller, which stays the caller's.
    core::Result<Rows> queryPrepared(std::unique_ptr<Watch> w, sqlite3_stmt* st, std::span<const Arg> args);

    // A statement outside the cache, owned by the caller (finalize with finalize()).
    core::Result<sqlite3_stmt*> prepareOwned(std::string_view sql);
    // Texts and blobs are copied into the statement unless `keep` says the arguments outlive
    // every step of it (a statement run to its end before the caller's arguments go).
    core::Status bind(sqlite3_stmt* st, std::span<const Arg> args, bool keep = false);
    // Steps a statement to its end; used by exec and by prepared statements.
    core::Result<ExecResult> runToEnd(const Watch& w, sqlite3_stmt* st);
    core::Error failure(int rc, const Watch* w) const;
    static void finalize(sqlite3_stmt* st);
    // Returns a statement taken by query/exec: reset and back into the cache, or finalized.
    void release(sqlite3_stmt* st, bool cached);

    bool inTransaction() const;
    // A rollback without a context, for clean-up paths; succeeds when no transaction is open.
    core::Status rollbackQuietly();
    sqlite3* raw() const { return db_; }
    const ConnOptions& options() const { return opts_; }

private:
    explicit Connection(ConnOptions opts) : opts_(std::move(opts)) {}
    struct Prepared {
        sqlite3_stmt* st = nullptr;
        bool cached = false;
        std::string_view tail;
    };
    core::Result<Prepared> prepare(std::string_view sql, bool wholeString, const Watch* w = nullptr);
    static int progress(void* self);

    struct CacheEntry {
        sqlite3_stmt* st = nullptr;
        bool inUse = false;
    };
    static constexpr size_t kMaxCached = 256;

    // Statement texts are looked up as they come, without a copy of each.
    struct textHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    ConnOptions opts_;
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, CacheEntry, textHash, std::equal_to<>> cache_;
    std::unordered_map<sqlite3_stmt*, CacheEntry*> cachedByStmt_;  // the entries of cache_
    std::vector<const Watch*> watches_;
};

// Text of SQL that holds nothing but blanks and comments.
bool IsBlankSQL(std::string_view sql);

}  // namespace vq::db::sql
