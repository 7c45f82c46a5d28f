// Test support: a database fault for as long as an object lives. RefuseOn makes every INSERT,
// UPDATE or DELETE on one table (optionally only where a condition on OLD/NEW holds) abort
// with the given message, through a trigger it drops again at its end. Use it from the test's
// thread; the refusal holds for every connection of the database. Header only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/context.h"
#include "db/sql/db.h"

namespace vqtest {

class RefuseOn {
public:
    // op: "INSERT", "UPDATE" or "DELETE"; when: an SQL condition such as "NEW.name = 'x'", or
    // empty for every row.
    RefuseOn(vq::db::sql::DB& db, const std::string& op, const std::string& table, const std::string& message,
             const std::string& when = "")
        : db_(db), name_("vqtest_refuse_" + std::to_string(next()++)) {
        std::string q = "CREATE TRIGGER " + name_ + " BEFORE " + op + " ON " + table;
        if (!when.empty()) q += " WHEN " + when;
        q += " BEGIN SELECT RAISE(ABORT, " + literal(message) + "); END";
        auto r = db_.Exec(vq::core::Context::Background(), q);
        if (!r) ADD_FAILURE() << q << ": " << r.error().Message();
    }
    ~RefuseOn() {
        std::string q = "DROP TRIGGER IF EXISTS " + name_;
        auto r = db_.Exec(vq::core::Context::Background(), q);
        if (!r) ADD_FAILURE() << q << ": " << r.error().Message();
    }
    RefuseOn(const RefuseOn&) = delete;
    RefuseOn& operator=(const RefuseOn&) = delete;

private:
    static std::atomic<int>& next() {
        static std::atomic<int> n{0};
        return n;
    }
    static std::string literal(const std::string& s) {
        std::string out = "'";
        for (char c : s) {
            if (c == '\'') out += '\'';
            out += c;
        }
        return out + "'";
    }

    vq::db::sql::DB& db_;
    std::string name_;
};

}  // namespace vqtest
