#include "db/read_session.h"

#include <gtest/gtest.h>

#include "db/dbutil.h"
#include "support/scratch.h"

namespace vq::db {
namespace {

using db::testing::Bg;

int64_t count(ReadSession& rs) {
    auto tx = rs.Tx(Bg());
    EXPECT_TRUE(tx) << tx.error().Message();
    int64_t n = -1;
    if (tx) {
        EXPECT_TRUE((*tx)->QueryRow(Bg(), "SELECT count(*) FROM t").Scan(n));
    }
    return n;
}

// The statements of a session read one snapshot: a commit between two of them shows in the
// next session only. The read handle is looked up at each statement.
TEST(ReadSession, StatementsShareOneSnapshot) {
    vqtest::ScratchDir dir;
    auto w = testing::OpenFile(dir.path() + "/r.db");
    testing::Exec(*w, "CREATE TABLE t (v INTEGER)");
    testing::Exec(*w, "INSERT INTO t VALUES (1)");
    auto r = testing::OpenFile(dir.path() + "/r.db", kReadConnOptions);
    int lookups = 0;
    Handles h{[&] { return w; }, [&] {
                  ++lookups;
                  return r;
              },
              "test"};
    {
        ReadSession rs(h);
        EXPECT_EQ(count(rs), 1);
        testing::Exec(*w, "INSERT INTO t VALUES (2)");
        EXPECT_EQ(count(rs), 1);
    }
    EXPECT_EQ(lookups, 2);
    ReadSession next(h);
    EXPECT_EQ(count(next), 2);

    Handles none{[&] { return w; }, [] { return std::shared_ptr<sql::DB>(); }, "test"};
    ReadSession closed(none);
    auto tx = closed.Tx(Bg());
    ASSERT_FALSE(tx);
    EXPECT_EQ(tx.error().Message(), "test database is not open");
}

}  // namespace
}  // namespace vq::db
