// The rows of one query, read one at a time. A Rows holds its connection (and, for queries on
// a DB, the connection's lease) until it is closed or destroyed; a Rows from a Tx, Conn or Stmt
// must not outlive them. Used by one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "db/sql/value.h"

struct sqlite3_stmt;

namespace vq::db::sql {

class Connection;

class Rows {
public:
    struct State;
    explicit Rows(std::unique_ptr<State> s);
    Rows(Rows&&) noexcept;
    Rows& operator=(Rows&&) noexcept;
    ~Rows();

    // Moves to the next row: true when there is one, false at the end (the rows are then
    // closed); an error when the statement failed, e.g. the context's error when it ended.
    core::Result<bool> Next();
    void Close();

    int ColumnCount() const;
    std::string ColumnName(int i) const;
    // The current row's columns; valid after Next() gave true.
    bool IsNull(int i) const;
    int64_t Int64(int i) const;
    double Double(int i) const;
    std::string Text(int i) const;
    Blob Bytes(int i) const;
    Value Get(int i) const;

    // Reads the current row's first columns into the outputs, in order. Supported outputs:
    // int64_t, int, bool, double, std::string, Blob, Value and std::optional of these; NULL
    // into a non-optional output is an error, as is text that is no number into a number.
    template <typename... T>
    core::Status Scan(T&... out) {
        int i = 0;
        core::Status st = core::Ok();
        ((st ? (st = scanOne(i++, out)) : st), ...);
        return st;
    }

private:
    core::Status scanOne(int i, int64_t& out) const;
    core::Status scanOne(int i, int& out) const;
    core::Status scanOne(int i, bool& out) const;
    core::Status scanOne(int i, double& out) const;
    core::Status scanOne(int i, std::string& out) const;
    core::Status scanOne(int i, Blob& out) const;
    core::Status scanOne(int i, Value& out) const;
    template <typename T>
    core::Status scanOne(int i, std::optional<T>& out) const {
        if (IsNull(i)) {
            out.reset();
            return core::Ok();
        }
        T v{};
        auto st = scanOne(i, v);
        if (st) out = std::move(v);
        return st;
    }
    core::Status nullError(int i, const char* type) const;
    std::unique_ptr<State> s_;
};

// One row that is expected to exist (QueryRow): errors are kept until Scan, which gives
// ErrNoRows when the query returned nothing.
class Row {
public:
    explicit Row(core::Result<Rows> rows) : rows_(std::move(rows)) {}
    template <typename... T>
    core::Status Scan(T&... out) {
        if (!rows_) return core::Fail(rows_.error());
        auto has = rows_->Next();
        if (!has) return core::Fail(has.error());
        if (!*has) return core::Fail(noRows());
        auto st = rows_->Scan(out...);
        rows_->Close();
        return st;
    }
    // The error the query met, if any (ErrNoRows is only found by Scan).
    std::optional<core::Error> Err() const {
        return rows_ ? std::nullopt : std::optional<core::Error>(rows_.error());
    }

private:
    static core::Error noRows();
    core::Result<Rows> rows_;
};

}  // namespace vq::db::sql
