// Moves a database's write-ahead log back into its file from a connection of its own, every
// interval, so that the writers' commits do not have to: with SQLite's automatic checkpoint a
// commit now and then copies the whole log and syncs the file while the single write connection
// is held. Passive checkpoints take no lock that writers or readers wait for. The methods are
// for one owner thread; the checkpoints run on a thread of the Checkpointer's own.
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
    // db: a handle of its own on the database (never one that writers wait for).
    Checkpointer(std::shared_ptr<sql::DB> db, std::chrono::milliseconds interval);
    ~Checkpointer();  // Stop()
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    // Ends the thread after the checkpoint in progress, and closes the handle. Idempotent.
    void Stop();

private:
    void run();

    std::shared_ptr<sql::DB> db_;
    std::chrono::milliseconds interval_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace vq::db
