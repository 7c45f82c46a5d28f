/*
 * Runs the account operations against a real test database and checks both what they answer and
 * what they leave in the table. Account settings live in al, where -1 stands for "follow the
 * server default", while mail is indexed in eh and tied to accounts through ea. Tests seed these
 * tables with plain SQL, call Upsert, Save, Delete, Select or AccountsToClean, and then read the
 * stored columns back. The fake config manager lists the enable and disable calls, so the tests
 * can also compare the incoming switch in the row with the one sent to the config file.
 */
#include "models/accounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "db/sql/errors.h"
#include "models/fixture.h"
#include "support/fake_config_manager.h"
#include "support/fault_fs.h"
#include "support/log_capture.h"
#include "support/result_text.h"
#include "support/scratch.h"

namespace vq::models {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::QuarantineDBTest;
using testing::Settings;

using FakeConfigManager = vq::testing::FakeConfigManager;

class AccountsTest : public QuarantineDBTest {
protected:
    // The base set-up has to run first, because deps() takes its database handles, defaults and
    // root folder from it.
    void SetUp() override {
        QuarantineDBTest::SetUp();
        accounts = std::make_unique<Accounts>(deps());
    }
    // Each call builds a fresh set over the same database, so a test can change one member, such
    // as the timeout or the mail store, and run a second Accounts beside the usual one. The
    // defaults are looked up through a function, and config is the fixture's own object, whose
    // calls the tests read.
    AccountsDeps deps() {
        AccountsDeps d;
        d.db = Handles();
        d.defaults = [this]() -> WTCAccountDefaultSettings& { return Defaults(); };
        d.incoming = config;
        d.emails = repo::email::NewRepo(
            std::make_shared<repo::email::MessageStore>(Root(), helpers::SystemFileOps()), Handles());
        return d;
    }

    // n index rows of the given size for the account, without message files.
    void AddMail(const std::string& account, int n, int64_t size) {
        // The highest id so far marks where the new rows begin. It keeps the generated mail ids
        // unique over several calls (after 3 rows, 2 more become numbers 4 and 5), and the second
        // statement uses it to give only the new rows to this account. Pass n of at least 1, since
        // the recursive query yields its first row in any case.
        int64_t before = Int("SELECT COALESCE(MAX(id_int), 0) FROM eh");
        Exec("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " + std::to_string(n) +
             ") INSERT INTO eh (email_id, size_bytes, received_date) SELECT printf('00000000-0000-4000-8000-%012d', i + " +
             std::to_string(before) + "), " + std::to_string(size) + ", 1 FROM c");
        Exec("INSERT INTO ea (eh_id_int, account_name) SELECT id_int, '" + account + "' FROM eh WHERE id_int > " +
             std::to_string(before));
    }
    // Writes the columns exactly as given, past the normalising that Upsert does, so a test can
    // start from any stored state. Pass -1 for a setting that follows the default.
    void AddRow(const std::string& name, int64_t limit, int64_t releases, int64_t incoming, int64_t used = 0) {
        Exec("INSERT INTO al (account_name, limit_bytes, releases_limit, incoming_filtration_enabled, used_bytes_out) "
             "VALUES ('" + name + "', " + std::to_string(limit) + ", " + std::to_string(releases) + ", " +
             std::to_string(incoming) + ", " + std::to_string(used) + ")");
    }
    // The stored columns limit_bytes, releases_limit, incoming_filtration_enabled, used_bytes_out.
    std::vector<int64_t> Row(const std::string& name) {
        // If the read fails, for instance because there is no such row, the test is marked as
        // failed and the zeros are returned, so a comparison that follows stays well defined.
        std::vector<int64_t> v(4, 0);
        auto st = W().QueryRow(testing::Bg(),
                               "SELECT limit_bytes, releases_limit, incoming_filtration_enabled, used_bytes_out FROM al "
                               "WHERE account_name = ?",
                               name)
                      .Scan(v[0], v[1], v[2], v[3]);
        EXPECT_TRUE(st) << name << ": " << vqtest::Msg(st);
        return v;
    }
    std::vector<std::string> Names(const AccountResponse& r) {
        std::vector<std::string> out;
        for (const auto& a : r.Items) out.push_back(a.Name);
        return out;
    }
    // Search turns the call into a listing, where an empty account name means all accounts;
    // without it, Select reads one account and refuses an empty name. The parameters are taken by
    // value, so the caller's copy keeps its own Search flag.
    AccountResponse List(AccountParams p) {
        p.Search = true;
        auto r = accounts->Select(p);
        EXPECT_TRUE(r) << vqtest::Msg(r);
        return r ? *r : AccountResponse{};
    }

    std::shared_ptr<FakeConfigManager> config = std::make_shared<FakeConfigManager>();
    std::unique_ptr<Accounts> accounts;
};

// Settings left out are 0, not -1. What a 0 then means depends on the operation and on the fields
// named beside it, which is what the tables of cases below spell out.
Account Named(const std::string& name, int64_t limit = 0, int64_t releases = 0, int64_t incoming = 0) {
    Account a;
    a.Name = name;
    a.LimitBytes = limit;
    a.ReleasesLimit = releases;
    a.IncomingFiltrationEnabled = incoming;
    return a;
}

const AccountFields kAll = {kSettingLimitBytes, kSettingReleasesLimit, kSettingIncomingFiltrationEnabled};

// On creation the two limits are taken from the request even when their field is not named: a3
// names only the size limit, yet its release limit of 3 is stored. A limit of 0 or below becomes
// -1. The incoming switch counts only when named, so the 0 in a1 is stored as -1 with no config
// call, while the same 0 in a4 is stored as 0 and disables filtration.
TEST_F(AccountsTest, CreationNormalisesTheValuesItStores) {
    struct Case {
        const char* name;
        Account req;
        AccountFields fields;
        std::vector<int64_t> stored;  // limit_bytes, releases_limit, incoming, used
        std::vector<std::string> configCalls;
    } cases[] = {
        {"only the release limit", Named("a1", 0, 10), {kSettingReleasesLimit}, {-1, 10, -1, 0}, {}},
        {"a release limit of 0 becomes the default", Named("a2", 500, 0), {kSettingReleasesLimit, kSettingLimitBytes},
         {500, -1, -1, 0}, {}},
        {"a size limit of 0 becomes the default", Named("a3", 0, 3), {kSettingLimitBytes}, {-1, 3, -1, 0}, {}},
        {"incoming off is stored and disables", Named("a4", 0, 0, 0), {kSettingIncomingFiltrationEnabled},
         {-1, -1, 0, 0}, {"disable a4"}},
        // The file follows the default (on) too, as the row and the answer do.
        {"negative values follow the defaults", Named("a5", -7, -7, -7), kAll, {-1, -1, -1, 0}, {"enable a5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake keeps its calls for the whole test, so each case compares only those added
        // after this point.
        auto before = config->Calls().size();
        auto got = accounts->Upsert(c.req, c.fields);
        ASSERT_TRUE(got) << vqtest::Msg(got);
        EXPECT_EQ(Row(c.req.Name), c.stored);
        auto calls = config->Calls();
        EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()), c.configCalls);
        // The answer shows the values in effect.
        EXPECT_EQ(got->IsDefaultLimitBytes, c.stored[0] == -1);
        EXPECT_EQ(got->IsDefaultReleasesLimit, c.stored[1] == -1);
        EXPECT_EQ(got->IsDefaultIncomingFiltration, c.stored[2] == -1);
        // 104857600 bytes (100 MiB) and 5 are the server defaults here. For a1, stored as -1 and
        // 10, the answer therefore holds 104857600 and 10, with only the size limit flagged as
        // default.
        EXPECT_EQ(got->LimitBytes, c.stored[0] == -1 ? 104857600 : c.stored[0]);
        EXPECT_EQ(got->ReleasesLimit, c.stored[1] == -1 ? 5 : c.stored[1]);
    }
}

// Updates treat the limits differently from creation. A release limit of 0 is stored as 0, a size
// limit of 0 is skipped, and limits below -1 leave the old value in place instead of turning into
// the default. The config file is touched only in the cases that change the incoming switch.
TEST_F(AccountsTest, UpdateWritesOnlyTheNamedSettings) {
    struct Case {
        const char* name;
        Account req;
        AccountFields fields;
        std::vector<int64_t> stored;
        std::vector<std::string> configCalls;
    } cases[] = {
        {"only the size limit, config file untouched", Named("u", 2048), {kSettingLimitBytes}, {2048, 7, 0, 0}, {}},
        {"a release limit of 0 is stored on update", Named("u", 0, 0), {kSettingReleasesLimit}, {1000, 0, 0, 0}, {}},
        {"a size limit of 0 is never written", Named("u", 0, 9), {kSettingLimitBytes, kSettingReleasesLimit},
         {1000, 9, 0, 0}, {}},
        {"same limits, other incoming switch", Named("u", 1000, 7, 1), kAll, {1000, 7, 1, 0}, {"enable u"}},
        {"values below -1 are not written", Named("u", -5, -5), {kSettingLimitBytes, kSettingReleasesLimit},
         {1000, 7, 0, 0}, {}},
        // Any negative incoming switch is the default, in the row and in the file alike.
        {"an incoming switch below -1 follows the default", Named("u", 1000, 7, -5),
         {kSettingIncomingFiltrationEnabled}, {1000, 7, -1, 0}, {"enable u"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts again from the row 1000, 7, 0, so the numbers a case does not mention
        // show what the update left alone.
        Exec("DELETE FROM al");
        AddRow("u", 1000, 7, 0);
        auto before = config->Calls().size();
        auto got = accounts->Upsert(c.req, c.fields);
        ASSERT_TRUE(got) << vqtest::Msg(got);
        EXPECT_EQ(Row("u"), c.stored);
        auto calls = config->Calls();
        EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()), c.configCalls);
    }
}

TEST_F(AccountsTest, ResetReturnsEveryDefaultEvenWhenTheValuesWereTheSame) {
    // Own values equal to the defaults: the reset still writes -1, so later default changes apply.
    AddRow("r", 104857600, 5, 1);
    auto got = accounts->Upsert(Named("r", -1, -1, -1), kAll);
    ASSERT_TRUE(got) << vqtest::Msg(got);
    EXPECT_EQ(Row("r"), (std::vector<int64_t>{-1, -1, -1, 0}));
    EXPECT_TRUE(got->IsDefaultLimitBytes && got->IsDefaultReleasesLimit && got->IsDefaultIncomingFiltration);
    EXPECT_EQ(got->LimitBytes, 104857600);
    // -1 means the cached default (on) for the config file.
    EXPECT_THAT(config->Calls(), ElementsAre("enable r"));

    // A second reset finds nothing to change.
    vqtest::ScratchDir logDir;
    vqtest::LogCapture logs(logDir);
    // The row now holds -1 three times, and this request names the very values those stand for. It
    // still counts as no change, so a row that follows the defaults is compared by its values in
    // effect. The log capture starts after the first reset so that only this call is counted.
    auto again = accounts->Upsert(Named("r", 104857600, 5, 1), kAll);
    ASSERT_TRUE(again);
    EXPECT_EQ(logs.WithMessage("nothing to update").size(), 1u);
}

TEST_F(AccountsTest, IncomingSwitchFollowsTheDefaultAndItsFailureStopsTheChange) {
    auto off = Settings({{"incoming_filtration_enabled", 0}});
    ASSERT_TRUE(Defaults().Update(off));
    // With the default now off, the same -1 that enabled filtration in the reset test leads to a
    // disable call: the file gets the resolved value, never the -1 itself.
    ASSERT_TRUE(accounts->Upsert(Named("d", 0, 0, -1), {kSettingIncomingFiltrationEnabled}));
    EXPECT_THAT(config->Calls(), ElementsAre("disable d"));

    AddRow("f", 1000, 7, 0);
    config->FailWith("disk full");
    auto got = accounts->Upsert(Named("f", 2000, 8, 1), kAll);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "failed to enable filtration for account f: disk full");
    // The limits of 2000 and 8 were fine on their own, yet none of the row has changed. The config
    // file has to be dealt with before the row is written, or the table would claim a switch that
    // the file does not have.
    EXPECT_EQ(Row("f"), (std::vector<int64_t>{1000, 7, 0, 0}));
}

TEST_F(AccountsTest, EmptyNamesAreRefusedBeforeAnythingHappens) {
    auto up = accounts->Upsert(Named("", 1, 1, 0), kAll);
    ASSERT_FALSE(up);
    EXPECT_TRUE(up.error().Is(ErrAccountNameIsEmpty));
    EXPECT_TRUE(config->Calls().empty());
    EXPECT_TRUE(accounts->Save(Named("")).error().Is(ErrAccountNameIsEmpty));

    // Mail of another account is put in place to show that an empty name does not turn the delete
    // into one for everybody.
    AddMail("x", 3, 10);
    auto del = accounts->Delete(Named(""));
    ASSERT_FALSE(del);
    EXPECT_TRUE(del.error().Is(ErrAccountNameIsEmpty));
    EXPECT_EQ(Int("SELECT count(*) FROM eh"), 3);

    // Search stays false here, so this is a read of one account and needs a name. The error is
    // wrapped twice on its way up, and the original cause must still be recognisable through Is.
    AccountParams p;
    p.Sync = true;
    auto sel = accounts->Select(p);
    ASSERT_FALSE(sel);
    EXPECT_EQ(sel.error().Message(), "query DB failed: faield to build SQL request: account name is empty");
    EXPECT_TRUE(sel.error().Is(ErrAccountNameIsEmpty));
}

TEST_F(AccountsTest, SaveLeavesAnExistingRowAlone) {
    AddRow("s", 1000, 7, 0, 55);
    // All three settings differ from the stored ones, and neither they nor the 55 used bytes may
    // change: Save only makes sure that a row exists.
    ASSERT_TRUE(accounts->Save(Named("s", 1, 1, 1), true));
    EXPECT_EQ(Row("s"), (std::vector<int64_t>{1000, 7, 0, 55}));
    ASSERT_TRUE(accounts->Save(Named("t", 0, 0, 1)));
    // The new row follows every default, although the request had the incoming switch at 1; Save
    // takes no field list that could name it.
    EXPECT_EQ(Row("t"), (std::vector<int64_t>{-1, -1, -1, 0}));
}

TEST_F(AccountsTest, ListingOrdersPagesAndFalls) {
    for (int i = 0; i < 600; ++i) {
        char name[16];
        // The zero padding makes the order by name the same as the order by number.
        std::snprintf(name, sizeof name, "acc%03d", i);
        // As 37 and 600 share no factor, every account gets a different used value from 0 to 599,
        // out of step with the names. The top three are acc227 with 599 (227 * 37 = 8399), acc454
        // with 598 and acc081 with 597, which gives the first and last name of the first case.
        AddRow(name, 1000 + i, -1, -1, (i * 37) % 600);
    }
    // The last character of the order gives the direction and the rest the column. An unknown
    // column falls back to the name but keeps its direction, hence acc599 first for "colour-" and
    // acc000 for "colour+".
    struct Case {
        const char* name;
        std::string orderBy;
        int64_t limit, offset;
        size_t count;
        std::string firstName, lastName;
    } cases[] = {
        {"used bytes descending", "used_bytes_out-", 3, 0, 3, "acc227", "acc081"},
        {"an unknown column descending sorts by name", "colour-", 2, 0, 2, "acc599", "acc598"},
        {"an unknown column ascending sorts by name", "colour+", 2, 0, 2, "acc000", "acc001"},
        {"limit bytes ascending from an offset", "limit_bytes+", 2, 10, 2, "acc010", "acc011"},
        {"a limit of 0 is a page of 500", "account_name+", 0, 0, 500, "acc000", "acc499"},
        {"a limit above 500 is a page of 500", "account_name+", 501, 0, 500, "acc000", "acc499"},
        {"a negative limit is no limit", "account_name+", -1, 0, 600, "acc000", "acc599"},
        {"no limit from an offset", "account_name+", -1, 590, 10, "acc590", "acc599"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountParams p;
        p.OrderBy = c.orderBy;
        p.Limit = c.limit;
        p.Offset = c.offset;
        auto r = List(p);
        ASSERT_EQ(r.Items.size(), c.count);
        EXPECT_EQ(r.Items.front().Name, c.firstName);
        EXPECT_EQ(r.Items.back().Name, c.lastName);
        // The count covers all matching accounts, whatever the page size and offset are.
        EXPECT_EQ(r.MaxCount, 600);
    }
    // Two characters are no order at all: the statement has no ORDER BY.
    AccountParams p;
    p.Search = true;
    p.OrderBy = "a-";
    // The query builder reads what prepare() has worked out, so prepare() must run again after
    // each change of OrderBy. Calling both directly lets the test look at the statement's text.
    p.prepare();
    auto q = p.buildSelectQuery(false);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->first.find("ORDER BY"), std::string::npos);
    // Whatever the caller writes, only a known column reaches the statement.
    p.OrderBy = "account_name; DROP TABLE al;--";
    p.prepare();
    q = p.buildSelectQuery(false);
    ASSERT_TRUE(q);
    // The hostile text ends in a minus sign, so it is read as an unknown column in descending
    // order and ends up as the fallback to the name.
    EXPECT_THAT(q->first, HasSubstr(" ORDER BY al.account_name DESC LIMIT ?"));
    EXPECT_EQ(q->first.find("DROP"), std::string::npos);
}

TEST_F(AccountsTest, SearchFilters) {
    AddRow("alice", -1, -1, -1, 10);
    AddRow("a_ice", -1, -1, -1, 20);
    AddRow("bob", -1, -1, -1, 30);
    AddRow("carol", -1, -1, -1, 10);
    // Used bytes of 0 switch that filter off, so accounts with exactly 0 bytes cannot be asked
    // for. In the case with name and bytes, "a" alone matches a_ice, alice and carol, and the 10
    // bytes then drop a_ice, which has 20. The expected names are in byte order, where the
    // underscore comes before the small letters.
    struct Case {
        const char* name;
        std::string account;
        int64_t used;
        std::string usedType;
        std::vector<std::string> names;
    } cases[] = {
        {"everything", "", 0, "", {"a_ice", "alice", "bob", "carol"}},
        {"used 0 ignores the comparison", "", 0, "gte", {"a_ice", "alice", "bob", "carol"}},
        {"an unknown comparison is equality", "", 10, "gt", {"alice", "carol"}},
        {"at least", "", 20, "gte", {"a_ice", "bob"}},
        {"at most", "", 20, "lte", {"a_ice", "alice", "carol"}},
        {"a substring", "ro", 0, "", {"carol"}},
        {"an underscore matches any one character", "_ice", 0, "", {"a_ice", "alice"}},
        {"name and bytes together", "a", 10, "eq", {"alice", "carol"}},
        {"no match", "zed", 0, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountParams p;
        p.AccountName = c.account;
        p.Used = c.used;
        p.UsedType.Text = c.usedType;
        p.OrderBy = "account_name+";
        auto r = List(p);
        EXPECT_EQ(Names(r), c.names);
        EXPECT_EQ(r.MaxCount, static_cast<int>(c.names.size()));
    }

    // LIKE would read the pattern only up to a NUL: "ali\0zzz" would find "xali". No name holds
    // a NUL, so nothing matches.
    AddRow("xali", -1, -1, -1, 10);
    AccountParams p;
    p.OrderBy = "account_name+";
    p.AccountName = "ali";
    // This proves that the plain name does find accounts, so the empty results below come from the
    // NUL and not from the search as such.
    EXPECT_EQ(Names(List(p)), (std::vector<std::string>{"alice", "xali"}));
    // The explicit lengths are needed because a string built from a bare literal would end at its
    // first NUL. The second name is a lone NUL; cut off there, it would be an empty pattern that
    // matches everyone.
    for (const std::string& name : {std::string("ali\0zzz", 7), std::string("\0", 1), std::string("ali\0", 4)}) {
        p.AccountName = name;
        auto r = List(p);
        EXPECT_TRUE(r.Items.empty()) << ::testing::PrintToString(Names(r));
        EXPECT_EQ(r.MaxCount, 0);
    }
}

// The three accounts cover the three cases of a sync. Alice has mail but no row and gets one with
// all defaults and 3 * 100 = 300 bytes. Bob has both: his settings stay, and the used bytes go
// from 1 to 2 * 7 = 14. Carol has a row but no mail, so her stale 999 drops to 0.
TEST_F(AccountsTest, SyncCreatesRowsAndSumsTheIndex) {
    AddMail("alice", 3, 100);
    AddMail("bob", 2, 7);
    AddRow("carol", -1, -1, -1, 999);  // no mail any more
    AddRow("bob", 4096, 2, 1, 1);
    AccountParams p;
    p.Sync = true;
    p.OrderBy = "account_name+";
    auto r = List(p);
    ASSERT_THAT(Names(r), ElementsAre("alice", "bob", "carol"));
    EXPECT_EQ(r.Items[0].UsedBytesOut, 300);
    EXPECT_EQ(r.Items[1].UsedBytesOut, 14);
    EXPECT_EQ(r.Items[2].UsedBytesOut, 0);
    EXPECT_EQ(Row("bob"), (std::vector<int64_t>{4096, 2, 1, 14}));
    EXPECT_TRUE(r.Items[0].IsDefaultLimitBytes);
    EXPECT_FALSE(r.Items[1].IsDefaultLimitBytes);
}

TEST_F(AccountsTest, ReadingOneAccountSyncsOnlyThatAccount) {
    AddMail("alice", 3, 100);
    AddMail("bob", 2, 7);
    AccountParams p;
    p.Sync = true;
    p.AccountName = "alice";
    auto r = accounts->Select(p);
    ASSERT_TRUE(r) << vqtest::Msg(r);
    ASSERT_EQ(r->Items.size(), 1u);
    EXPECT_EQ(r->Items[0].UsedBytesOut, 300);
    EXPECT_EQ(r->MaxCount, 1);
    EXPECT_EQ(Row("alice"), (std::vector<int64_t>{-1, -1, -1, 300}));
    // Bob has mail too, but reading alice must not create his row; that is left to his own read or
    // to a full listing.
    EXPECT_EQ(Int("SELECT count(*) FROM al WHERE account_name = 'bob'"), 0);

    // An account with neither mail nor row gets no row.
    p.AccountName = "nobody";
    r = accounts->Select(p);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Items.empty());
    EXPECT_EQ(Int("SELECT count(*) FROM al"), 1);

    // Mail removed behind the row's back is noticed at the next read.
    Exec("DELETE FROM eh WHERE id_int IN (SELECT eh_id_int FROM ea WHERE account_name = 'alice' LIMIT 1)");
    p.AccountName = "alice";
    r = accounts->Select(p);
    ASSERT_TRUE(r);
    // One of the three mails of 100 bytes is gone, so the sum is worked out anew from the index
    // rather than kept from the first read.
    EXPECT_EQ(r->Items[0].UsedBytesOut, 200);
}

TEST_F(AccountsTest, SyncGivesUpAtItsDeadline) {
    auto d = deps();
    d.syncTimeout = std::chrono::milliseconds(100);
    Accounts quick(d);
    // Another writer holds the database's write lock for longer than the deadline.
    auto other = db::testing::OpenFile(Root() + "/" + "quarantine.db");
    ASSERT_TRUE(other);
    auto conn = other->Connect(testing::Bg());
    ASSERT_TRUE(conn);
    // An immediate transaction takes the write lock at once instead of at its first write. It
    // stays open until tx goes out of scope at the end of the test, well past the 100 ms.
    auto tx = conn->Begin(testing::Bg(), db::sql::TxLock::Immediate);
    ASSERT_TRUE(tx) << vqtest::Msg(tx);
    AccountParams p;
    p.Sync = true;
    p.Search = true;
    auto r = quick.Select(p);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr("failed to start tx to sync accounts"));
    // The wrapped cause has to be the deadline, so that callers can tell a busy database from
    // other failures.
    EXPECT_TRUE(r.error().Is(core::ErrDeadlineExceeded)) << r.error().Message();
}

TEST_F(AccountsTest, DeleteRemovesMailInBatchesThenTheRow) {
    AddMail("big", 2500, 10);
    AddMail("other", 2, 10);
    AddRow("big", 1000, 7, 0);
    Exec("INSERT INTO releases_stats (account_name, release_time) VALUES ('big', 1)");
    vqtest::ScratchDir logDir;
    vqtest::LogCapture logs(logDir);
    auto st = accounts->Delete(Named("big"));
    ASSERT_TRUE(st) << vqtest::Msg(st);
    auto batches = logs.WithMessage("cleaning quarantine for account, success");
    // The 2500 mails go in batches of at most 1000, which makes 1000, 1000 and 500. The mail of
    // the other account stays, while the release statistics of the deleted one go along with its
    // row.
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_THAT(batches[0], HasSubstr("\"cleanedCount\": 1000"));
    EXPECT_THAT(batches[1], HasSubstr("\"cleanedCount\": 1000"));
    EXPECT_THAT(batches[2], HasSubstr("\"cleanedCount\": 500"));
    EXPECT_EQ(logs.WithMessage("account has been removed successfully").size(), 1u);
    EXPECT_EQ(Int("SELECT count(*) FROM ea WHERE account_name = 'big'"), 0);
    EXPECT_EQ(Int("SELECT count(*) FROM ea WHERE account_name = 'other'"), 2);
    EXPECT_EQ(Int("SELECT count(*) FROM al WHERE account_name = 'big'"), 0);
    EXPECT_EQ(Int("SELECT count(*) FROM releases_stats"), 0);
}

// Batches whose rows went but whose files stayed are deleted all the same: the delete goes on
// through every batch, removes the row and succeeds, and logs the files left of each batch.
TEST_F(AccountsTest, DeleteGoesThroughEveryBatchWhoseFilesCannotBeRemoved) {
    AddMail("big", 2500, 10);
    AddMail("other", 2, 10);
    AddRow("big", 1000, 7, 0);
    auto fs = std::make_shared<vqtest::FaultFs>();
    // AddMail writes no files, so the injected error is what makes each removal fail; otherwise
    // the files would merely be absent. Only the mail store sees the faulty file system, and the
    // database works as usual.
    fs->Inject(vqtest::FaultFs::Op::Remove, EIO);
    AccountsDeps d = deps();
    d.emails = repo::email::NewRepo(std::make_shared<repo::email::MessageStore>(Root(), fs), Handles());
    Accounts withBadDisk(d);
    vqtest::ScratchDir logDir;
    vqtest::LogCapture logs(logDir);
    auto st = withBadDisk.Delete(Named("big"));
    ASSERT_TRUE(st) << vqtest::Msg(st);
    auto left = logs.WithMessage("deleted emails' files left for the orphan sweep");
    ASSERT_EQ(left.size(), 3u);
    for (const auto& l : left) EXPECT_THAT(l, HasSubstr("Input/output error"));
    EXPECT_EQ(logs.WithMessage("cleaning quarantine for account, success").size(), 3u);
    EXPECT_EQ(Int("SELECT count(*) FROM ea WHERE account_name = 'big'"), 0);
    EXPECT_EQ(Int("SELECT count(*) FROM ea WHERE account_name = 'other'"), 2);
    EXPECT_EQ(Int("SELECT count(*) FROM al WHERE account_name = 'big'"), 0);
}

// An account is listed when its used bytes reach its limit times the factor. At 1.0 that takes
// full (100 of 100) but not under (99 of 100); at 0.5 half joins with exactly 50. The account
// named follows has no limit of its own and is measured against the default of 1000 set below.
TEST_F(AccountsTest, AccountsToCleanUsesTheEffectiveLimit) {
    AddRow("full", 100, -1, -1, 100);
    AddRow("under", 100, -1, -1, 99);
    AddRow("half", 100, -1, -1, 50);
    AddRow("follows", -1, -1, -1, 2000);
    AddRow("edge", 10000000, -1, -1, 9999999);
    auto lowDefault = Settings({{"limit_bytes", 1000}});
    ASSERT_TRUE(Defaults().Update(lowDefault));
    auto names = [&](double factor) {
        auto r = accounts->AccountsToClean(factor);
        EXPECT_TRUE(r) << vqtest::Msg(r);
        std::vector<std::string> out;
        if (r)
            for (const auto& a : *r) out.push_back(a.Name + ":" + std::to_string(a.LimitBytes));
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_THAT(names(1.0), ElementsAre("follows:1000", "full:100"));
    EXPECT_THAT(names(0.5), ElementsAre("edge:10000000", "follows:1000", "full:100", "half:100", "under:100"));
    // The factor is not rounded to a fixed number of digits (as text it would be 1.000000).
    EXPECT_THAT(names(0.9999999), ElementsAre("edge:10000000", "follows:1000", "full:100"));

    // A server default of -1 (or 0) is no limit: the accounts that follow it are kept.
    for (int64_t none : {-1, 0}) {
        auto noLimit = Settings({{"limit_bytes", none}});
        ASSERT_TRUE(Defaults().Update(noLimit));
        // The account that follows the default uses 2000 bytes and is still left out, while full
        // keeps being listed for its own limit of 100.
        EXPECT_THAT(names(1.0), ElementsAre("full:100")) << none;
    }
}

}  // namespace
}  // namespace vq::models
