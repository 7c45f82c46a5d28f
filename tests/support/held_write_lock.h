// Test support: the write lock of a database file (BEGIN IMMEDIATE on a connection of its own),
// held by the test's process as another process would hold it, until Release or its end.
// Header only; use it from one thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "db/db.h"
#include "db/sql/db.h"

namespace vqtest {

class HeldWriteLock {
public:
    explicit HeldWriteLock(const std::string& path) {
        auto db = vq::db::sql::DB::Open("file:" + path + vq::db::kWriteConnOptions);
        EXPECT_TRUE(db);
        if (!db) return;
        db_ = *db;
        auto tx = db_->Begin(vq::core::Context::Background(), vq::db::sql::TxLock::Immediate);
        EXPECT_TRUE(tx) << (tx ? "" : tx.error().Message());
        if (tx) tx_.emplace(std::move(*tx));
    }
    ~HeldWriteLock() { Release(); }
    void Release() {
        if (tx_) (void)tx_->Rollback();
        tx_.reset();
        if (db_) (void)db_->Close();
        db_.reset();
    }

private:
    std::shared_ptr<vq::db::sql::DB> db_;
    std::optional<vq::db::sql::Tx> tx_;
};

}  // namespace vqtest
