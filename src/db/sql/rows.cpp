/*
 * Steps a SQLite statement one row at a time and turns the current row's columns into C++ values.
 * The shared State carries the statement, its connection and the hasRow and closed flags. Next()
 * steps the statement and sets hasRow; the scanOne overloads that Scan() picks by output type
 * check that flag, then convert by the column's storage class. The end of the rows, an error, an
 * explicit call, destruction and move assignment all lead to Close(), which lets go of the
 * statement and the connection's lease.
 */
#include "db/sql/rows.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/gofmt.h"
#include "db/sql/errors.h"
#include "db/sql/rows_state.h"

namespace vq::db::sql {

using core::Error;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;

Rows::Rows(std::unique_ptr<State> s) : s_(std::move(s)) {}
Rows::Rows(Rows&&) noexcept = default;
// The rows held so far are closed first: replacing s_ alone would destroy the State without
// releasing its statement. Without the self check, assigning an object to itself would close its
// own rows. The source is left with a null s_, which Next() and Close() accept.
Rows& Rows::operator=(Rows&& o) noexcept {
    if (this != &o) {
        Close();
        s_ = std::move(o.s_);
    }
    return *this;
}
Rows::~Rows() { Close(); }

// Closed or moved-from rows give false, not an error, so a failure is reported by one call only
// and the calls after it look like the end of the rows.
Result<bool> Rows::Next() {
    if (!s_ || s_->closed) return false;
    int rc = sqlite3_step(s_->st);
    if (rc == SQLITE_ROW) {
        s_->hasRow = true;
        return true;
    }
    s_->hasRow = false;
    if (rc == SQLITE_DONE) {
        Close();
        return false;
    }
    // The error is built before Close(), which resets the watch that failure() is given.
    Error err = s_->conn->failure(rc, s_->watch.get());
    Close();
    return Fail(err);
}

// Setting closed at the start makes a second call do nothing. The kind decides who keeps the
// statement: Cached and Owned ones go back through the connection, while a Borrowed one stays with
// its holder and is only reset and stripped of its bindings, ready for another run.
void Rows::Close() {
    if (!s_ || s_->closed) return;
    s_->closed = true;
    s_->hasRow = false;
    switch (s_->kind) {
        case State::Kind::Cached: s_->conn->release(s_->st, true); break;
        case State::Kind::Owned: s_->conn->release(s_->st, false); break;
        case State::Kind::Borrowed:
            sqlite3_reset(s_->st);
            sqlite3_clear_bindings(s_->st);
            break;
    }
    s_->st = nullptr;
    s_->watch.reset();
    s_->owner.reset();  // gives a DB's connection back, after the statement is done with it
}

// Close() sets st to null, so closed rows count 0 columns and have empty names.
int Rows::ColumnCount() const { return s_ && s_->st ? sqlite3_column_count(s_->st) : 0; }
std::string Rows::ColumnName(int i) const {
    const char* n = s_ && s_->st ? sqlite3_column_name(s_->st, i) : nullptr;
    return n ? n : "";
}
bool Rows::IsNull(int i) const { return sqlite3_column_type(s_->st, i) == SQLITE_NULL; }
int64_t Rows::Int64(int i) const { return sqlite3_column_int64(s_->st, i); }
double Rows::Double(int i) const { return sqlite3_column_double(s_->st, i); }
// The length is asked for after the text call, since that call may convert the value and so change
// its size. Using the length also keeps text with NUL bytes inside whole.
std::string Rows::Text(int i) const {
    const unsigned char* t = sqlite3_column_text(s_->st, i);
    int n = sqlite3_column_bytes(s_->st, i);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(n)) : std::string();
}
// SQLite gives a null pointer for a zero-length blob as well as for NULL, so both come out empty;
// Get() tells them apart by the column type.
Blob Rows::Bytes(int i) const {
    const auto* b = static_cast<const uint8_t*>(sqlite3_column_blob(s_->st, i));
    int n = sqlite3_column_bytes(s_->st, i);
    return b ? Blob(b, b + n) : Blob();
}
Value Rows::Get(int i) const {
    switch (sqlite3_column_type(s_->st, i)) {
        case SQLITE_INTEGER: return Int64(i);
        case SQLITE_FLOAT: return Double(i);
        case SQLITE_TEXT: return Text(i);
        case SQLITE_BLOB: return Bytes(i);
        default: return nullptr;
    }
}

namespace {
Error scanError(const Rows& r, int i, const std::string& what) {
    return Error::New(fmt::format("sql: Scan error on column index {}, name {}: {}", i, core::Quote(r.ColumnName(i)), what));
}
}  // namespace

Status Rows::nullError(int i, const char* type) const {
    return Fail(scanError(*this, i, fmt::format("converting NULL to {} is unsupported", type)));
}

// Stores out only on success. Text and blobs go through the default case and must be a decimal
// integer from end to end: "42" gives 42, while "42a", " 42" and "" fail.
Status Rows::scanOne(int i, int64_t& out) const {
    if (!s_ || !s_->hasRow) return Fail("sql: Scan called without calling Next");
    if (i >= ColumnCount()) return Fail(fmt::format("sql: expected {} destination arguments in Scan, not more", ColumnCount()));
    switch (sqlite3_column_type(s_->st, i)) {
        case SQLITE_NULL: return nullError(i, "int64");
        case SQLITE_INTEGER: out = Int64(i); return Ok();
        case SQLITE_FLOAT: {
            double d = Double(i);
            // A float must be whole, so 3.0 gives 3 and 3.5 fails. The bounds lie just inside the
            // int64_t range (about 9.223e18), which keeps the cast below defined.
            if (std::trunc(d) != d || d < -9.2e18 || d > 9.2e18)
                return Fail(scanError(*this, i, fmt::format("converting float64 {} to int64: invalid syntax", d)));
            out = static_cast<int64_t>(d);
            return Ok();
        }
        default: {
            std::string t = Text(i);
            int64_t v = 0;
            auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
            if (ec != std::errc() || p != t.data() + t.size() || t.empty())
                return Fail(scanError(*this, i, fmt::format("converting string {} to int64: invalid syntax", core::Quote(t))));
            out = v;
            return Ok();
        }
    }
}

// NULL is caught here first so that the error names int; the int64_t overload would name int64.
// Missing rows and surplus columns are left to that overload's checks.
Status Rows::scanOne(int i, int& out) const {
    if (s_ && s_->hasRow && i < ColumnCount() && IsNull(i)) return nullError(i, "int");
    int64_t v = 0;
    VQ_TRY(scanOne(i, v));
    if (v < INT32_MIN || v > INT32_MAX)
        return Fail(scanError(*this, i, fmt::format("converting int64 {} to int: value out of range", v)));
    out = static_cast<int>(v);
    return Ok();
}

// Text must be one of the listed spellings, so the text "2" fails, while the integer 2 takes the
// int64_t path below and gives true, as does any nonzero number it accepts.
Status Rows::scanOne(int i, bool& out) const {
    if (s_ && s_->hasRow && i < ColumnCount() && sqlite3_column_type(s_->st, i) == SQLITE_TEXT) {
        std::string t = Text(i);
        if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") out = true;
        else if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") out = false;
        else return Fail(scanError(*this, i, fmt::format("converting string {} to bool: invalid syntax", core::Quote(t))));
        return Ok();
    }
    if (s_ && s_->hasRow && i < ColumnCount() && IsNull(i)) return nullError(i, "bool");
    int64_t v = 0;
    VQ_TRY(scanOne(i, v));
    out = v != 0;
    return Ok();
}

// Integers are converted by SQLite and lose precision beyond 2^53. Text must be a number in full:
// "1.5e3" gives 1500, "1.5x" fails.
Status Rows::scanOne(int i, double& out) const {
    if (!s_ || !s_->hasRow) return Fail("sql: Scan called without calling Next");
    if (i >= ColumnCount()) return Fail(fmt::format("sql: expected {} destination arguments in Scan, not more", ColumnCount()));
    switch (sqlite3_column_type(s_->st, i)) {
        case SQLITE_NULL: return nullError(i, "float64");
        case SQLITE_INTEGER:
        case SQLITE_FLOAT: out = Double(i); return Ok();
        default: {
            std::string t = Text(i);
            double v = 0;
            auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
            if (ec != std::errc() || p != t.data() + t.size() || t.empty())
                return Fail(scanError(*this, i, fmt::format("converting string {} to float64: invalid syntax", core::Quote(t))));
            out = v;
            return Ok();
        }
    }
}

Status Rows::scanOne(int i, std::string& out) const {
    if (!s_ || !s_->hasRow) return Fail("sql: Scan called without calling Next");
    if (i >= ColumnCount()) return Fail(fmt::format("sql: expected {} destination arguments in Scan, not more", ColumnCount()));
    if (IsNull(i)) return nullError(i, "string");
    // Into out's own buffer: a string scanned row after row keeps its capacity.
    const unsigned char* t = sqlite3_column_text(s_->st, i);
    const int n = sqlite3_column_bytes(s_->st, i);
    if (t) out.assign(reinterpret_cast<const char*>(t), static_cast<size_t>(n));
    else out.clear();
    return Ok();
}

// Unlike the number and string overloads, NULL is no error here: it gives an empty Blob. Scan into
// a Value or an optional to tell the two apart.
Status Rows::scanOne(int i, Blob& out) const {
    if (!s_ || !s_->hasRow) return Fail("sql: Scan called without calling Next");
    if (i >= ColumnCount()) return Fail(fmt::format("sql: expected {} destination arguments in Scan, not more", ColumnCount()));
    out = IsNull(i) ? Blob() : Bytes(i);
    return Ok();
}

Status Rows::scanOne(int i, Value& out) const {
    if (!s_ || !s_->hasRow) return Fail("sql: Scan called without calling Next");
    if (i >= ColumnCount()) return Fail(fmt::format("sql: expected {} destination arguments in Scan, not more", ColumnCount()));
    out = Get(i);
    return Ok();
}

Error Row::noRows() { return ErrNoRows; }

}  // namespace vq::db::sql
