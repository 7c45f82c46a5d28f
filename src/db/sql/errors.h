// Error values of the SQL layer: its own fixed errors and one fixed value per SQLite primary
// result code, so callers test a failure with Is(err, ErrBusy) through any wrapping while the
// text stays SQLite's own message. All values are immutable and may be used from any thread.
#pragma once

#include "core/error.h"

namespace vq::db::sql {

extern const core::Error ErrNoRows;     // "sql: no rows in result set"
extern const core::Error ErrTxDone;     // "sql: transaction has already been committed or rolled back"
extern const core::Error ErrDBClosed;   // "sql: database is closed"
extern const core::Error ErrConnDone;   // "sql: connection is already closed"

// SQLite primary result codes as fixed values; each one's text is sqlite3_errstr of the code.
extern const core::Error ErrGeneric;     // SQLITE_ERROR: syntax, missing table or column, ...
extern const core::Error ErrInternal;
extern const core::Error ErrPerm;
extern const core::Error ErrAbort;
extern const core::Error ErrBusy;
extern const core::Error ErrLocked;
extern const core::Error ErrNoMem;
extern const core::Error ErrReadOnly;
extern const core::Error ErrInterrupt;
extern const core::Error ErrIO;
extern const core::Error ErrCorrupt;
extern const core::Error ErrNotFound;
extern const core::Error ErrFull;
extern const core::Error ErrCantOpen;
extern const core::Error ErrProtocol;
extern const core::Error ErrSchema;
extern const core::Error ErrTooBig;
extern const core::Error ErrConstraint;
extern const core::Error ErrMismatch;
extern const core::Error ErrMisuse;
extern const core::Error ErrRange;
extern const core::Error ErrNotADB;

// The fixed value of a SQLite result code (extended codes map to their primary code).
const core::Error& CodeError(int code);
// An error carrying SQLite's message, matching CodeError(code).
core::Error SQLiteError(int code, const char* message);
// The primary SQLite result code found in the error's chain, 0 when it carries none.
int PrimaryCode(const core::Error& err);

}  // namespace vq::db::sql
