// The SQL layer over SQLite: a DB is a pool of connections opened from one connection string;
// Conn is one connection taken from it for a while, Tx a transaction on one connection, Stmt a
// statement prepared inside a transaction. Every call takes a Context: a statement still running
// when the context ends is interrupted and returns the context's own error (ErrCanceled or
// ErrDeadlineExceeded), and so does waiting for a free connection. DB may be used from any
// number of threads at once; Conn, Tx, Stmt and Rows belong to one thread at a time.
#pragma once

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "db/sql/connection.h"
#include "db/sql/errors.h"
#include "db/sql/options.h"
#include "db/sql/rows.h"
#include "db/sql/value.h"

namespace vq::db::sql {

// The statements of Exec, Query and QueryRow with positional arguments of any Arg type, or a
// prepared list of Args (for statements built at run time).
template <typename Derived>
class Querier {
public:
    template <typename... A>
    core::Result<ExecResult> Exec(const core::Context& ctx, std::string_view sql, const A&... a) {
        std::array<Arg, sizeof...(A)> args{Arg(a)...};
        return self().ExecArgs(ctx, sql, std::span<const Arg>(args));
    }
    core::Result<ExecResult> Exec(const core::Context& ctx, std::string_view sql, const std::vector<Arg>& args) {
        return self().ExecArgs(ctx, sql, std::span<const Arg>(args));
    }
    template <typename... A>
    core::Result<Rows> Query(const core::Context& ctx, std::string_view sql, const A&... a) {
        std::array<Arg, sizeof...(A)> args{Arg(a)...};
        return self().QueryArgs(ctx, sql, std::span<const Arg>(args));
    }
    core::Result<Rows> Query(const core::Context& ctx, std::string_view sql, const std::vector<Arg>& args) {
        return self().QueryArgs(ctx, sql, std::span<const Arg>(args));
    }
    template <typename... A>
    Row QueryRow(const core::Context& ctx, std::string_view sql, const A&... a) {
        std::array<Arg, sizeof...(A)> args{Arg(a)...};
        return Row(self().QueryArgs(ctx, sql, std::span<const Arg>(args)));
    }
    Row QueryRow(const core::Context& ctx, std::string_view sql, const std::vector<Arg>& args) {
        return Row(self().QueryArgs(ctx, sql, std::span<const Arg>(args)));
    }

private:
    Derived& self() { return static_cast<Derived&>(*this); }
};

enum class TxLock {
    Default,    // as the connection string's _txlock says
    Deferred,   // BEGIN
    Immediate,  // BEGIN IMMEDIATE
    Exclusive,  // BEGIN EXCLUSIVE
};

class DB;
class Tx;
class GroupCommit;

// A connection lent by a DB; it goes back to the pool when the lease is destroyed.
class Lease {
public:
    struct Pool;
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> c);
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept;
    ~Lease();
    Connection* get() const { return c_.get(); }
    void reset();
    // Closes the connection instead of handing it back (its session state is not trusted).
    void discard();

private:
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> c_;
};

class Stmt {
public:
    Stmt(Tx* tx, Connection* c, sqlite3_stmt* st) : tx_(tx), c_(c), st_(st) {}
    Stmt(Stmt&& o) noexcept;
    Stmt& operator=(Stmt&& o) noexcept;
    ~Stmt();
    template <typename... A>
    core::Result<ExecResult> Exec(const core::Context& ctx, const A&... a) {
        std::array<Arg, sizeof...(A)> args{Arg(a)...};
        return ExecArgs(ctx, std::span<const Arg>(args));
    }
    core::Result<ExecResult> ExecArgs(const core::Context& ctx, std::span<const Arg> args);
    template <typename... A>
    core::Result<Rows> Query(const core::Context& ctx, const A&... a) {
        std::array<Arg, sizeof...(A)> args{Arg(a)...};
        return QueryArgs(ctx, std::span<const Arg>(args));
    }
    // The rows borrow the statement: close them before the statement runs again.
    core::Result<Rows> QueryArgs(const core::Context& ctx, std::span<const Arg> args);
    void Close();

private:
    Tx* tx_;
    Connection* c_;
    sqlite3_stmt* st_;
};

// Rows and Stmts of a transaction borrow its connection: close them before Commit or
// Rollback, and do not move the Tx while a Stmt of it exists.
class Tx : public Querier<Tx> {
public:
    // Transactions begun on a DB own their connection's lease; on a Conn they borrow it.
    Tx(core::Context ctx, std::unique_ptr<Lease> owned, Connection* c);
    Tx(Tx&&) noexcept;
    Tx& operator=(Tx&&) = delete;
    // Rolls back when neither Commit nor Rollback ran: every early return undoes the work.
    ~Tx();

    core::Result<ExecResult> ExecArgs(const core::Context& ctx, std::string_view sql, std::span<const Arg> args);
    core::Result<Rows> QueryArgs(const core::Context& ctx, std::string_view sql, std::span<const Arg> args);
    core::Result<Stmt> Prepare(const core::Context& ctx, std::string_view sql);
    // Runs a script of statements one by one (SQLite's parser finds where each ends); on a
    // failure the failing statement's text is left in failedStatement when given.
    core::Status ExecScript(const core::Context& ctx, std::string_view script, std::string* failedStatement = nullptr);
    // Fails with the begin context's error (after rolling back) when that context has ended.
    core::Status Commit();
    core::Status Rollback();
    bool Done() const { return done_; }
    const core::Context& TxContext() const { return ctx_; }

private:
    friend class Stmt;
    core::Status usable();
    void finish();
    core::Context ctx_;
    std::unique_ptr<Lease> owned_;
    Connection* c_;
    bool done_ = false;
};

// One connection held until Close or destruction; statements on it see the same session state
// (PRAGMA settings, temporary tables).
class Conn : public Querier<Conn> {
public:
    explicit Conn(Lease lease) : lease_(std::move(lease)) {}
    core::Result<ExecResult> ExecArgs(const core::Context& ctx, std::string_view sql, std::span<const Arg> args);
    core::Result<Rows> QueryArgs(const core::Context& ctx, std::string_view sql, std::span<const Arg> args);
    core::Result<Tx> Begin(const core::Context& ctx, TxLock lock = TxLock::Default);
    void Close() { lease_.reset(); }
    // The path of the database's write-ahead log (its "-wal" file), empty for a database
    // without a file.
    std::string LogPath() const;
    // Makes what has been written to the database file and to its log durable, through
    // SQLite's own handles of them: closing a descriptor of our own on the database file would
    // drop the process's locks on it.
    core::Status SyncFiles();
    // Closes the connection for good instead of returning it to the pool.
    void Discard() { lease_.discard(); }

private:
    Lease lease_;
};

struct PoolStats {
    int maxOpen = 0;  // 0: no limit
    int maxIdle = 0;
    int open = 0;
    int inUse = 0;
    int idle = 0;
};

class DB : public Querier<DB> {
public:
    // Checks the connection string; connections are opened when first needed (Ping opens one).
    static core::Result<std::shared_ptr<DB>> Open(std::string_view connString);
    explicit DB(ConnOptions opts);
    ~DB();
    DB(const DB&) = delete;  // the group commit keeps the handle's address
    DB& operator=(const DB&) = delete;

    core::Status Ping(const core::Context& ctx);
    core::Result<ExecResult> ExecArgs(const core::Context& ctx, std::string_view sql, std::span<const Arg> args);
    core::Result<Rows> QueryArgs(const core::Context& ctx, std::string_view sql, std::span<const Arg> args);
    core::Result<Tx> Begin(const core::Context& ctx, TxLock lock = TxLock::Default);
    core::Result<Conn> Connect(const core::Context& ctx);

    // Most connections open at once (0 or less: no limit) and most kept idle (0 or less: none).
    void SetMaxOpenConns(int n);
    void SetMaxIdleConns(int n);
    PoolStats Stats() const;
    const ConnOptions& Options() const { return opts_; }
    // The group commit of writes on this handle's connections (see group_commit.h).
    GroupCommit& Group() { return *group_; }

    // Closes the idle connections at once and the others when they come back; every later
    // call fails with ErrDBClosed. A second Close does nothing.
    core::Status Close();

private:
    core::Result<Lease> acquire(const core::Context& ctx);
    ConnOptions opts_;
    std::shared_ptr<Lease::Pool> pool_;
    std::unique_ptr<GroupCommit> group_;
};

// Runs the begin statement for the lock on a leased or borrowed connection.
core::Status BeginOn(Connection& c, const core::Context& ctx, TxLock lock);

}  // namespace vq::db::sql
