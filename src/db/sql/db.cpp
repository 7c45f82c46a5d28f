/*
 * Lends SQLite connections out of a mutex-guarded pool and runs statements and transactions on
 * them. A call acquires a Lease by taking an idle connection, opening a new one or waiting, and
 * the lease's end hands the connection back through Pool::put. A Conn wraps such a lease, a Tx
 * owns one or borrows the connection of a Conn, and a Stmt borrows from its Tx. The counters in
 * Pool are shared by all threads and change only under its mutex, while connections are opened and
 * closed outside it.
 */
#include "db/sql/db.h"

#include <sqlite3.h>

#include "db/sql/group_commit.h"
#include "db/sql/rows_state.h"

namespace vq::db::sql {

using core::Context;
using core::Error;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;

// Whenever mu is free, open equals idle.size() plus inUse. A connection still being opened already
// counts in both open and inUse.
struct Lease::Pool {
    ConnOptions opts;
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<std::unique_ptr<Connection>> idle;
    int open = 0;
    int inUse = 0;
    int maxOpen = 0;
    int maxIdle = 2;
    bool closed = false;

    // Takes back a lent connection: kept idle when there is room, closed otherwise.
    void put(std::unique_ptr<Connection> c) {
        // The next borrower must not inherit an open transaction. The rollback runs before the
        // lock is taken, so other threads are not held up by it.
        if (c->inTransaction()) (void)c->rollbackQuietly();
        // Declared outside the locked block, so a dropped connection is closed after mu is
        // released.
        std::unique_ptr<Connection> drop;
        {
            std::lock_guard lk(mu);
            --inUse;
            // A transaction still open here means the rollback failed, so the connection is not
            // reused. With maxIdle 2 and two already idle, a third one coming back is closed and
            // open falls by one, which lets a waiter open its own.
            if (closed || c->inTransaction() || static_cast<int>(idle.size()) >= maxIdle) {
                --open;
                drop = std::move(c);
            } else {
                idle.push_back(std::move(c));
            }
        }
        // One connection came back, so one waiter can go on; waking them all would only send
        // the others back to sleep after a fight for the lock.
        cv.notify_one();
    }

    // Idle connections beyond the limit, taken out under the lock and closed by the caller.
    std::vector<std::unique_ptr<Connection>> trimLocked() {
        std::vector<std::unique_ptr<Connection>> out;
        // The front holds the connections that came back longest ago, since put appends and
        // acquire takes from the back. With five idle and maxIdle 2, the first three go.
        while (static_cast<int>(idle.size()) > maxIdle) {
            out.push_back(std::move(idle.front()));
            idle.erase(idle.begin());
            --open;
        }
        return out;
    }
};

// ---- Lease ---------------------------------------------------------------------------------

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> c) : pool_(std::move(pool)), c_(std::move(c)) {}
Lease& Lease::operator=(Lease&& o) noexcept {
    if (this != &o) {
        // Hands back the connection held so far. Plain member assignment would close it without
        // lowering the pool's counters, and its place would stay taken for good.
        reset();
        pool_ = std::move(o.pool_);
        c_ = std::move(o.c_);
    }
    return *this;
}
Lease::~Lease() { reset(); }
// Gives up the place in the pool first, then closes the connection outside the lock and wakes a
// waiter that may now open one. The empty c_ makes the later destructor do nothing.
void Lease::discard() {
    if (!c_ || !pool_) return;
    {
        std::lock_guard lk(pool_->mu);
        --pool_->inUse;
        --pool_->open;
    }
    c_.reset();
    pool_->cv.notify_one();
}

void Lease::reset() {
    // A lease that was moved from, reset or discarded has no connection, so repeated calls do not
    // count it back twice.
    if (c_ && pool_) pool_->put(std::move(c_));
    c_.reset();
}

// ---- DB ------------------------------------------------------------------------------------

Result<std::shared_ptr<DB>> DB::Open(std::string_view connString) {
    auto opts = VQ_TRY(ParseConnString(connString));
    return std::make_shared<DB>(std::move(opts));
}

// Members are built in declaration order, so opts_ and pool_ exist when GroupCommit receives the
// handle. The pool's own copy of the options is filled in only after that.
DB::DB(ConnOptions opts)
    : opts_(std::move(opts)), pool_(std::make_shared<Lease::Pool>()), group_(std::make_unique<GroupCommit>(*this)) {
    pool_->opts = opts_;
}

// Leases still out share ownership of the pool, so it outlives the DB, and put closes their
// connections because closed is set.
DB::~DB() { (void)Close(); }

Result<Lease> DB::acquire(const Context& ctx) {
    if (auto e = ctx.Err()) return Fail(*e);
    auto pool = pool_;
    // The callback holds only a weak reference, so a long-lived context does not keep the pool
    // alive.
    std::weak_ptr<Lease::Pool> weak = pool;
    uint64_t cbId = 0;
    bool registered = false;
    // Removes the callback on every way out. It is declared before lk and so destroyed after it:
    // RemoveOnDone runs without the mutex, which the callback itself takes.
    struct Unregister {
        const Context& ctx;
        uint64_t& id;
        ~Unregister() {
            if (id) ctx.RemoveOnDone(id);
        }
    } unregister{ctx, cbId};

    std::unique_lock lk(pool->mu);
    for (;;) {
        if (pool->closed) return Fail(ErrDBClosed);
        if (!pool->idle.empty()) {
            auto c = std::move(pool->idle.back());
            pool->idle.pop_back();
            ++pool->inUse;
            return Lease(pool, std::move(c));
        }
        if (pool->maxOpen <= 0 || pool->open < pool->maxOpen) {
            // The place is reserved before unlocking, so a slow open cannot let others past the
            // limit. With maxOpen 4 and open 3, this caller takes the last place and the next one
            // waits. A failed open gives the place back and wakes one waiter.
            ++pool->open;
            ++pool->inUse;
            lk.unlock();
            auto c = Connection::Open(opts_);
            if (!c) {
                lk.lock();
                --pool->open;
                --pool->inUse;
                lk.unlock();
                pool->cv.notify_one();
                return Fail(c.error());
            }
            return Lease(pool, std::move(*c));
        }
        // Checked after the idle list and the limit, so a waiter woken to find both a free
        // connection and an ended context still gets the connection.
        if (auto e = ctx.Err()) return Fail(*e);
        if (!registered) {
            // Woken when the context ends, so a caller never waits past its deadline.
            registered = true;
            // Registered without the lock because the callback takes it. A connection may come
            // back in that gap with nobody waiting for the signal, hence the fresh pass through
            // all checks before the first wait.
            lk.unlock();
            cbId = ctx.OnDone([weak] {
                // Taking and releasing mu orders this signal after a waiter's context check and
                // its wait. Without it the signal could fall between the two and be lost. All
                // waiters are woken because the condition variable cannot single out the one whose
                // context ended.
                if (auto p = weak.lock()) {
                    { std::lock_guard g(p->mu); }
                    p->cv.notify_all();
                }
            });
            lk.lock();
            continue;
        }
        pool->cv.wait(lk);
    }
}

// An idle connection is enough for success; no statement is run on it.
Status DB::Ping(const Context& ctx) {
    auto lease = VQ_TRY(acquire(ctx));
    return Ok();
}

Result<ExecResult> DB::ExecArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
    auto lease = VQ_TRY(acquire(ctx));
    // Declared after the lease, so the watch is gone before the connection returns to the pool.
    Connection::Watch w(*lease.get(), {&ctx});
    return lease.get()->exec(w, sql, args);
}

Result<Rows> DB::QueryArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
    auto lease = VQ_TRY(acquire(ctx));
    Connection* c = lease.get();
    // Passed on as the owner, the lease outlives this function and the connection stays lent until
    // the last holder lets go. The pointer c stays valid, since moving a lease does not move the
    // Connection.
    auto held = std::make_shared<Lease>(std::move(lease));
    return c->query(std::make_unique<Connection::Watch>(*c, std::initializer_list<const Context*>{&ctx}), sql, args,
                    std::move(held));
}

Result<Tx> DB::Begin(const Context& ctx, TxLock lock) {
    auto lease = VQ_TRY(acquire(ctx));
    Connection* c = lease.get();
    // On failure the lease goes out of scope and returns the connection.
    VQ_TRY(BeginOn(*c, ctx, lock));
    return Tx(ctx, std::make_unique<Lease>(std::move(lease)), c);
}

Result<Conn> DB::Connect(const Context& ctx) {
    auto lease = VQ_TRY(acquire(ctx));
    return Conn(std::move(lease));
}

void DB::SetMaxOpenConns(int n) {
    std::vector<std::unique_ptr<Connection>> drop;
    {
        std::lock_guard lk(pool_->mu);
        pool_->maxOpen = n <= 0 ? 0 : n;
        // Raising the limit later does not bring the old value back: maxIdle 10 becomes 4 under a
        // limit of 4 and stays 4 when the limit grows to 20. Connections lent out at this moment
        // are left alone.
        if (pool_->maxOpen > 0 && pool_->maxIdle > pool_->maxOpen) pool_->maxIdle = pool_->maxOpen;
        drop = pool_->trimLocked();
    }
    pool_->cv.notify_all();
}

void DB::SetMaxIdleConns(int n) {
    std::vector<std::unique_ptr<Connection>> drop;
    {
        std::lock_guard lk(pool_->mu);
        pool_->maxIdle = n <= 0 ? 0 : n;
        if (pool_->maxOpen > 0 && pool_->maxIdle > pool_->maxOpen) pool_->maxIdle = pool_->maxOpen;
        drop = pool_->trimLocked();
    }
}

PoolStats DB::Stats() const {
    std::lock_guard lk(pool_->mu);
    return PoolStats{pool_->maxOpen, pool_->maxIdle, pool_->open, pool_->inUse, static_cast<int>(pool_->idle.size())};
}

Status DB::Close() {
    std::vector<std::unique_ptr<Connection>> drop;
    {
        std::lock_guard lk(pool_->mu);
        if (pool_->closed) return Ok();
        pool_->closed = true;
        // Lent connections stay counted until they come back: with five open and three idle, two
        // remain.
        pool_->open -= static_cast<int>(pool_->idle.size());
        drop = std::move(pool_->idle);
        pool_->idle.clear();
    }
    // Every waiter has to wake to see closed and return ErrDBClosed.
    pool_->cv.notify_all();
    return Ok();
}

Status BeginOn(Connection& c, const Context& ctx, TxLock lock) {
    std::string stmt;
    switch (lock) {
        case TxLock::Default: stmt = c.options().beginStatement; break;
        case TxLock::Deferred: stmt = "BEGIN"; break;
        case TxLock::Immediate: stmt = "BEGIN IMMEDIATE"; break;
        case TxLock::Exclusive: stmt = "BEGIN EXCLUSIVE"; break;
    }
    Connection::Watch w(c, {&ctx});
    VQ_TRY(c.exec(w, stmt, {}));
    return Ok();
}

// ---- Conn ----------------------------------------------------------------------------------

std::string Conn::LogPath() const {
    const Connection* c = lease_.get();
    const char* db = c ? sqlite3_db_filename(c->raw(), "main") : nullptr;
    // SQLite gives null or an empty name for a database without a file.
    if (!db || !*db) return {};
    // This needs the very pointer SQLite returned, not a copy of the text, because the log's name
    // is found from the memory behind it.
    const char* wal = sqlite3_filename_wal(db);
    return wal ? std::string(wal) : std::string();
}

Status Conn::SyncFiles() {
    Connection* c = lease_.get();
    if (!c) return Fail(ErrConnDone);
    // In WAL mode the journal's handle is the log's; a file this connection has not opened yet
    // holds nothing of its writes.
    for (int op : {SQLITE_FCNTL_FILE_POINTER, SQLITE_FCNTL_JOURNAL_POINTER}) {
        sqlite3_file* f = nullptr;
        if (sqlite3_file_control(c->raw(), "main", op, &f) != SQLITE_OK || !f || !f->pMethods) continue;
        // The call goes straight to the file layer and leaves no message on the connection, so the
        // text comes from the code. A failure on the first file skips the second.
        if (int rc = f->pMethods->xSync(f, SQLITE_SYNC_NORMAL); rc != SQLITE_OK)
            return Fail(SQLiteError(rc, sqlite3_errstr(rc)));
    }
    return Ok();
}

Result<ExecResult> Conn::ExecArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
    Connection* c = lease_.get();
    if (!c) return Fail(ErrConnDone);
    Connection::Watch w(*c, {&ctx});
    return c->exec(w, sql, args);
}

Result<Rows> Conn::QueryArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
    Connection* c = lease_.get();
    if (!c) return Fail(ErrConnDone);
    // No owner is passed: the rows borrow the connection and must be closed before this Conn gives
    // it up.
    return c->query(std::make_unique<Connection::Watch>(*c, std::initializer_list<const Context*>{&ctx}), sql, args);
}

Result<Tx> Conn::Begin(const Context& ctx, TxLock lock) {
    Connection* c = lease_.get();
    if (!c) return Fail(ErrConnDone);
    VQ_TRY(BeginOn(*c, ctx, lock));
    // Without a lease of its own, the Tx leaves the connection with this Conn when it ends, so the
    // Conn must outlive it.
    return Tx(ctx, nullptr, c);
}

// ---- Tx ------------------------------------------------------------------------------------

Tx::Tx(Context ctx, std::unique_ptr<Lease> owned, Connection* c) : ctx_(std::move(ctx)), owned_(std::move(owned)), c_(c) {}

Tx::Tx(Tx&& o) noexcept : ctx_(o.ctx_), owned_(std::move(o.owned_)), c_(o.c_), done_(o.done_) {
    // Marks the source as finished, so its destructor does not roll back the transaction that now
    // belongs to the new object.
    o.done_ = true;
    o.c_ = nullptr;
}

Tx::~Tx() {
    if (!done_) (void)Rollback();
}

// Once the lease is gone another thread may be using the connection, so done_ has to be checked
// before c_ is touched. For a borrowed connection there is no lease to reset.
void Tx::finish() {
    done_ = true;
    owned_.reset();
}

Status Tx::usable() {
    // The call that notices the ended context returns that context's error; calls after it get
    // ErrTxDone from here.
    if (done_) return Fail(ErrTxDone);
    // Like a statement cut short, a transaction whose context has ended is over.
    if (auto e = ctx_.Err()) {
        (void)Rollback();
        return Fail(*e);
    }
    // SQLite ends the transaction by itself after some failures (a full disk, a trigger's
    // RAISE(ROLLBACK)); a statement run after that would commit on its own, outside it. The
    // connection stays with the Tx until its owner ends it: statements of it may still be open.
    if (!c_->inTransaction()) return Fail(ErrTxDone);
    return Ok();
}

Result<ExecResult> Tx::ExecArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
    VQ_TRY(usable());
    // Either context ending cuts the statement short: the caller's or the one the transaction
    // began with.
    Connection::Watch w(*c_, {&ctx, &ctx_});
    return c_->exec(w, sql, args);
}

Result<Rows> Tx::QueryArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
    VQ_TRY(usable());
    return c_->query(std::make_unique<Connection::Watch>(*c_, std::initializer_list<const Context*>{&ctx, &ctx_}), sql,
                     args);
}

Status Tx::ExecScript(const Context& ctx, std::string_view script, std::string* failedStatement) {
    VQ_TRY(usable());
    Connection::Watch w(*c_, {&ctx, &ctx_});
    std::string_view failed;
    auto r = c_->exec(w, script, {}, &failed);
    if (!r) {
        // Copied into a string of the caller's. Nothing is rolled back here, so the effects of
        // earlier statements stay pending until the caller ends the transaction.
        if (failedStatement) failedStatement->assign(failed);
        return Fail(r.error());
    }
    return Ok();
}

Result<Stmt> Tx::Prepare(const Context& ctx, std::string_view sql) {
    VQ_TRY(usable());
    // Preparing takes no watch, so the context is checked by hand.
    if (auto e = ctx.Err()) return Fail(*e);
    sqlite3_stmt* st = VQ_TRY(c_->prepareOwned(sql));
    return Stmt(this, c_, st);
}

Status Tx::Commit() {
    if (done_) return Fail(ErrTxDone);
    if (auto e = ctx_.Err()) {
        (void)Rollback();
        return Fail(*e);
    }
    // SQLite has already ended the transaction, so there is nothing to commit; the connection
    // still has to be handed back.
    if (!c_->inTransaction()) {
        finish();
        return Fail(ErrTxDone);
    }
    Result<ExecResult> r = [&] {
        // The watch must end before finish() hands the connection back to the pool.
        Connection::Watch none(*c_, {});
        return c_->exec(none, "COMMIT", {});
    }();
    if (!r) {
        (void)c_->rollbackQuietly();
        finish();
        return Fail(r.error());
    }
    finish();
    return Ok();
}

Status Tx::Rollback() {
    if (done_) return Fail(ErrTxDone);
    auto st = c_->rollbackQuietly();
    // Runs even when the rollback failed. For an owned lease, put then tries again and closes the
    // connection if the transaction is still open.
    finish();
    return st;
}

// ---- Stmt ----------------------------------------------------------------------------------

Stmt::Stmt(Stmt&& o) noexcept : tx_(o.tx_), c_(o.c_), st_(o.st_) { o.st_ = nullptr; }
Stmt& Stmt::operator=(Stmt&& o) noexcept {
    if (this != &o) {
        // The statement held so far must be finalized before its handle is overwritten, or it
        // would leak.
        Close();
        tx_ = o.tx_;
        c_ = o.c_;
        st_ = o.st_;
        o.st_ = nullptr;
    }
    return *this;
}
Stmt::~Stmt() { Close(); }

void Stmt::Close() {
    Connection::finalize(st_);
    // Keeps the destructor from finalizing the same handle again after an explicit Close.
    st_ = nullptr;
}

Result<ExecResult> Stmt::ExecArgs(const Context& ctx, std::span<const Arg> args) {
    if (!st_) return Fail("sql: statement is closed");
    VQ_TRY(tx_->usable());
    Connection::Watch w(*c_, {&ctx, &tx_->ctx_});
    if (auto e = w.ended()) return Fail(*e);
    // SQLite refuses to bind to a statement that has been stepped and not reset, and a reset alone
    // keeps the old values, so both calls come before bind.
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    // The arguments need no copy, because the statement runs to its end before this call returns.
    VQ_TRY(c_->bind(st_, args, true));
    auto r = c_->runToEnd(w, st_);
    // Ends the run on failure too, so the statement does not stay active and hold up the
    // transaction's end.
    sqlite3_reset(st_);
    return r;
}

Result<Rows> Stmt::QueryArgs(const Context& ctx, std::span<const Arg> args) {
    if (!st_) return Fail("sql: statement is closed");
    VQ_TRY(tx_->usable());
    return c_->queryPrepared(
        std::make_unique<Connection::Watch>(*c_, std::initializer_list<const Context*>{&ctx, &tx_->ctx_}), st_, args);
}

}  // namespace vq::db::sql
