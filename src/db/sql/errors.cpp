/*
 * Keeps one fixed error value per SQLite primary result code, next to a few errors of the layer's
 * own, and translates between codes and values through one table. CodeError goes from a code to
 * its value, SQLiteError wraps that value with the text of a concrete failure, and PrimaryCode
 * walks the same table backwards from an error to its code. A new code therefore needs both its
 * constant and a row in the table.
 */
#include "db/sql/errors.h"

#include <sqlite3.h>

#include <array>

namespace vq::db::sql {

using core::Error;

// These four have no row in codeTable, so they stand for no SQLite code.
const Error ErrNoRows = Error::Fixed("sql: no rows in result set");
const Error ErrTxDone = Error::Fixed("sql: transaction has already been committed or rolled back");
const Error ErrDBClosed = Error::Fixed("sql: database is closed");
const Error ErrConnDone = Error::Fixed("sql: connection is already closed");

const Error ErrGeneric = Error::Fixed(sqlite3_errstr(SQLITE_ERROR));
const Error ErrInternal = Error::Fixed(sqlite3_errstr(SQLITE_INTERNAL));
const Error ErrPerm = Error::Fixed(sqlite3_errstr(SQLITE_PERM));
const Error ErrAbort = Error::Fixed(sqlite3_errstr(SQLITE_ABORT));
const Error ErrBusy = Error::Fixed(sqlite3_errstr(SQLITE_BUSY));
const Error ErrLocked = Error::Fixed(sqlite3_errstr(SQLITE_LOCKED));
const Error ErrNoMem = Error::Fixed(sqlite3_errstr(SQLITE_NOMEM));
const Error ErrReadOnly = Error::Fixed(sqlite3_errstr(SQLITE_READONLY));
const Error ErrInterrupt = Error::Fixed(sqlite3_errstr(SQLITE_INTERRUPT));
const Error ErrIO = Error::Fixed(sqlite3_errstr(SQLITE_IOERR));
const Error ErrCorrupt = Error::Fixed(sqlite3_errstr(SQLITE_CORRUPT));
const Error ErrNotFound = Error::Fixed(sqlite3_errstr(SQLITE_NOTFOUND));
const Error ErrFull = Error::Fixed(sqlite3_errstr(SQLITE_FULL));
const Error ErrCantOpen = Error::Fixed(sqlite3_errstr(SQLITE_CANTOPEN));
const Error ErrProtocol = Error::Fixed(sqlite3_errstr(SQLITE_PROTOCOL));
const Error ErrSchema = Error::Fixed(sqlite3_errstr(SQLITE_SCHEMA));
const Error ErrTooBig = Error::Fixed(sqlite3_errstr(SQLITE_TOOBIG));
const Error ErrConstraint = Error::Fixed(sqlite3_errstr(SQLITE_CONSTRAINT));
const Error ErrMismatch = Error::Fixed(sqlite3_errstr(SQLITE_MISMATCH));
const Error ErrMisuse = Error::Fixed(sqlite3_errstr(SQLITE_MISUSE));
const Error ErrRange = Error::Fixed(sqlite3_errstr(SQLITE_RANGE));
const Error ErrNotADB = Error::Fixed(sqlite3_errstr(SQLITE_NOTADB));

namespace {

// Points at one of the constants above, which live as long as the program, so nothing is owned or
// freed.
struct CodeEntry {
    int code;
    const Error* err;
};

// The array size must equal the number of rows. A spare row would be zeroed, and CodeError(0)
// would then match it and dereference a null err.
const std::array<CodeEntry, 22>& codeTable() {
    static const std::array<CodeEntry, 22> table{{
        {SQLITE_ERROR, &ErrGeneric},     {SQLITE_INTERNAL, &ErrInternal}, {SQLITE_PERM, &ErrPerm},
        {SQLITE_ABORT, &ErrAbort},       {SQLITE_BUSY, &ErrBusy},         {SQLITE_LOCKED, &ErrLocked},
        {SQLITE_NOMEM, &ErrNoMem},       {SQLITE_READONLY, &ErrReadOnly}, {SQLITE_INTERRUPT, &ErrInterrupt},
        {SQLITE_IOERR, &ErrIO},          {SQLITE_CORRUPT, &ErrCorrupt},   {SQLITE_NOTFOUND, &ErrNotFound},
        {SQLITE_FULL, &ErrFull},         {SQLITE_CANTOPEN, &ErrCantOpen}, {SQLITE_PROTOCOL, &ErrProtocol},
        {SQLITE_SCHEMA, &ErrSchema},     {SQLITE_TOOBIG, &ErrTooBig},     {SQLITE_CONSTRAINT, &ErrConstraint},
        {SQLITE_MISMATCH, &ErrMismatch}, {SQLITE_MISUSE, &ErrMisuse},     {SQLITE_RANGE, &ErrRange},
        {SQLITE_NOTADB, &ErrNotADB},
    }};
    return table;
}

}  // namespace

const Error& CodeError(int code) {
    // SQLite keeps the primary code in the low byte of an extended one: SQLITE_BUSY_SNAPSHOT is
    // 517, and 517 & 0xff is 5, SQLITE_BUSY.
    int primary = code & 0xff;
    for (const auto& e : codeTable())
        if (e.code == primary) return *e.err;
    // Codes without a row end here, SQLITE_AUTH for one, and so does SQLITE_OK; call this only for
    // a failure.
    return ErrGeneric;
}

Error SQLiteError(int code, const char* message) {
    const Error& base = CodeError(code);
    // Without a message the fixed text stands in, so the error never reads as empty.
    if (!message || !*message) return Error::WrapText(base, base.Message());
    return Error::WrapText(base, message);
}

// Gives back the table's code, so the detail of an extended code is not recoverable here.
int PrimaryCode(const Error& err) {
    for (const auto& e : codeTable())
        if (err.Is(*e.err)) return e.code;
    return 0;
}

}  // namespace vq::db::sql
