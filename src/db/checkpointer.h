// Moves a database's write-ahead log back into its file from a connection of its own, every
// interval, so that the writers' commits do not have to: with SQLite's automatic checkpoint a
// commit now and then copies the whole log and syncs the file while the single write connection
// is held. Passive checkpoints take no lock that writers or readers wait for; but under a
// steady stream of commits some reader always holds a snapshot in the log, which then never
// starts over and grows without end (new file blocks for every commit, longer frame lookups
// for every read). So a log past restartFrames is restarted: writers wait while the frames
// left are copied, the log and the file are synced and the readers of the log finish, the
// last at most the connection's busy timeout. What of that can be done beforehand without a
// lock is done first (see CheckpointOnce), and this process's writers wait for their own
// connection, which the restart holds, instead of polling SQLite's lock. The methods are for
// one owner thread; the checkpoints run on a thread of the Checkpointer's own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "db/sql/db.h"

namespace vq::db {

class Checkpointer {
public:
    // db: a handle of its own on the database (never one that writers wait for), whose busy
    // timeout bounds how long a restart waits for the log's readers. writers (may be null): the
    // handle of this process's write connection, held while the log restarts. SQLite's busy
    // handler polls its lock at growing steps (25 ms and more after the first 50), so a writer
    // polling it would start that much after the restart's end; and a restart polling it
    // (with its 10 ms) mostly finds it taken by the next commit, and gives up.
    Checkpointer(std::shared_ptr<sql::DB> db, std::chrono::milliseconds interval, int64_t restartFrames = kRestartFrames,
                 std::shared_ptr<sql::DB> writers = nullptr);

    // 16 MiB of 4 KiB pages.
    static constexpr int64_t kRestartFrames = 4096;
    ~Checkpointer();  // Stop()
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    // Ends the thread after the checkpoint in progress, and closes the handle. Idempotent.
    void Stop();
    // One checkpoint as the thread runs it (for tests, with an interval that never comes).
    core::Status CheckpointOnce();

private:
    void run();

    std::shared_ptr<sql::DB> db_;
    std::shared_ptr<sql::DB> writers_;
    std::chrono::milliseconds interval_;
    int64_t restartFrames_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace vq::db
