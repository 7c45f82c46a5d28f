// The service's two SQLite databases (quarantine index and activity monitor): for each database
// one write handle holding a single connection and one read-only handle with a pool. Open opens
// and migrates both and hands back the four handles as one owned value; Init does the same once
// per process and installs them as the process-wide handles. The closer that either starts
// closes the handles at stop. A Databases value, its Handles, the handle getters and
// LogRowsAffected may be used from any thread; Open and Init are called from the start-up thread
// only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"
#include "core/waitgroup.h"
#include "db/sql/db.h"

namespace vq::db {

// Option strings appended to "file:" + path.
inline constexpr const char* kWriteConnOptions =
    "?mode=rwc&_journal_mode=WAL&_synchronous=1&_txlock=immediate&_busy_timeout=5000&_foreign_keys=true";
// The quarantine database's write connection syncs the log at every commit (FULL): a save
// answered 201 keeps its rows through a power cut, not only through a crash of the process.
// The activity monitor's counters may lose their last moment and keep NORMAL.
inline constexpr const char* kQuarantineWriteConnOptions =
    "?mode=rwc&_journal_mode=WAL&_synchronous=2&_txlock=immediate&_busy_timeout=5000&_foreign_keys=true";
inline constexpr const char* kReadConnOptions = "?mode=ro&_txlock=deferred&_busy_timeout=5000&_foreign_keys=true";

class Databases;

// What an Open does besides opening and migrating the files.
struct OpenOptions {
    // A file in another vacuum mode is changed to incremental mode (db/vacuum.h) by one full
    // VACUUM after its migrations, whatever its size: the service's start-up, before anything
    // else writes. Otherwise only a file that is short to repack is changed, so that a command
    // run beside a service never holds a database's write lock for long.
    bool changeVacuumMode = false;
};

// Opens both databases under the storage root and migrates them (activity monitor first, then
// the quarantine database with backup copies, repair and marker), each followed by its vacuum
// mode change (see OpenOptions). The migrations run to their end whatever serviceCtx does; the
// backup copy and the vacuum mode change stop at once when it ends, leaving the files as they
// were: a stop during the copy fails the Open with serviceCtx's error (nothing is migrated
// without its copy), one during the vacuum pass leaves the old mode for the next start to
// change. After a stop the copies stay and the marker is not written: the next start keeps
// the copies, completes the upgrade and removes them. On success it adds one to serviceWaitGroup and starts the closer: once
// serviceCtx has ended and runnersWaitGroup (when given) is empty, it closes the four handles
// and leaves serviceWaitGroup, so no process ever uses a closed handle. The caller owns the
// result, which the closer shares: dropping it closes nothing. Each call opens a set of its own.
// The storage arguments are the Storage settings in order.
core::Result<std::shared_ptr<Databases>> Open(const core::Context& serviceCtx, core::WaitGroup& serviceWaitGroup,
                                              std::string_view rootDir, std::string_view quarantineIndexName,
                                              std::string_view quarantineConnSuffix,
                                              std::string_view activityMonitorIndexName,
                                              std::string_view activityMonitorConnSuffix, int maxConnections,
                                              int maxIdleConnections, core::WaitGroup* runnersWaitGroup,
                                              OpenOptions options = {});

// Open, whose handles become the process-wide ones below; a second call closes the first set
// before it opens, and a failed call leaves none installed.
core::Status Init(const core::Context& serviceCtx, core::WaitGroup& serviceWaitGroup, std::string_view rootDir,
                  std::string_view quarantineIndexName, std::string_view quarantineConnSuffix,
                  std::string_view activityMonitorIndexName, std::string_view activityMonitorConnSuffix,
                  int maxConnections, int maxIdleConnections, core::WaitGroup* runnersWaitGroup = nullptr,
                  OpenOptions options = {});

// The handles of the last successful Init; empty before it. After the close, statements on
// them fail with sql::ErrDBClosed.
std::shared_ptr<sql::DB> QuarantineDB();
std::shared_ptr<sql::DB> QuarantineReadDB();
std::shared_ptr<sql::DB> AMDB();
std::shared_ptr<sql::DB> AMReadDB();

// Where a component finds one database: its write handle and its read pool, looked up at each
// use, so a component built once keeps working when the databases are opened again. Copyable;
// the functions must be safe from any thread.
struct Handles {
    std::function<std::shared_ptr<sql::DB>()> Write;
    std::function<std::shared_ptr<sql::DB>()> Read;
    std::string Name = "quarantine";  // in "<name> database is not open"

    // The handle, or "<name> database is not open" before Init (or in a tool that never opened
    // the database): an error to report, not a null dereference.
    core::Result<std::shared_ptr<sql::DB>> write() const;
    core::Result<std::shared_ptr<sql::DB>> read() const;
};

// QuarantineDB and QuarantineReadDB.
Handles QuarantineHandles();
// AMDB and AMReadDB.
Handles AMHandles();

// The four handles of one Open. Its getters never change what they return; after Close (or
// the closer), statements on the handles fail with sql::ErrDBClosed.
class Databases {
public:
    struct Parts;  // what Open built: the handles and their checkpointers
    explicit Databases(std::unique_ptr<Parts> parts);
    ~Databases();
    Databases(const Databases&) = delete;
    Databases& operator=(const Databases&) = delete;

    const std::shared_ptr<sql::DB>& QuarantineWrite() const;
    const std::shared_ptr<sql::DB>& QuarantineRead() const;
    const std::shared_ptr<sql::DB>& AMWrite() const;
    const std::shared_ptr<sql::DB>& AMRead() const;
    // Handles that always return this set's handles (they hold the handles, not this value).
    Handles Quarantine() const;
    Handles AM() const;

    // Stops the checkpointers and closes the four handles now, once, logging each close; later
    // calls (and the closer's) do nothing.
    void Close();

private:
    std::unique_ptr<Parts> parts_;
};

// Closes the four process-wide handles now, once (the closer calls the same).
void Close();

// At debug level only: "operation result" with the operation, the affected rows and the table.
void LogRowsAffected(const sql::ExecResult* result, std::string_view tableName, std::string_view operationName);
void LogRowsAffected(const core::Result<sql::ExecResult>& result, std::string_view tableName,
                     std::string_view operationName);

// The read pools' limits for the configured values: at least 4 open; idle as configured when
// above 0 and not above the open limit, otherwise the open limit.
struct PoolSize {
    int maxOpen;
    int maxIdle;
};
PoolSize ReadPoolSize(int maxConnections, int maxIdleConnections);

}  // namespace vq::db
