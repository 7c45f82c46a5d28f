// What a Rows holds; shared by the files of the SQL layer only.
#pragma once

#include <memory>

#include "db/sql/connection.h"
#include "db/sql/rows.h"

namespace vq::db::sql {

struct Rows::State {
    enum class Kind { Cached, Owned, Borrowed };
    Connection* conn = nullptr;
    sqlite3_stmt* st = nullptr;
    Kind kind = Kind::Owned;
    std::unique_ptr<Connection::Watch> watch;
    std::shared_ptr<void> owner;  // the lease of a query run on a DB
    bool hasRow = false;
    bool closed = false;
};

}  // namespace vq::db::sql
