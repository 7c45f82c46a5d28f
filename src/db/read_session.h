// Statements of one caller on a database's read pool in one read transaction: they read one
// snapshot, and the connection checks the log (and, when a commit came in between, drops its
// page cache) once for all of them instead of once per statement. Begun at the first statement,
// ended (rolled back, nothing was written) at destruction. Used by one thread; it must not span
// a write of the same caller whose rows it is to read afterwards.
#pragma once

#include <memory>
#include <optional>

#include "core/context.h"
#include "core/result.h"
#include "db/db.h"
#include "db/sql/db.h"

namespace vq::db {

class ReadSession {
public:
    // db must outlive the session.
    explicit ReadSession(const Handles& db) : db_(db) {}
    ReadSession(const ReadSession&) = delete;
    ReadSession& operator=(const ReadSession&) = delete;

    // The transaction for the next statement. The read handle is looked up at every call, as
    // for a statement without a session: a handle opened anew since the last call gets a
    // transaction of its own; no handle is the Handles' "database is not open" error.
    core::Result<sql::Tx*> Tx(const core::Context& ctx);
    // Ends the transaction (if one was begun): the next statement reads a snapshot taken after
    // whatever the caller wrote in between.
    void End() {
        tx_.reset();
        handle_.reset();
    }

private:
    const Handles& db_;
    std::shared_ptr<sql::DB> handle_;
    std::optional<sql::Tx> tx_;
};

}  // namespace vq::db
