// Searching the index: prepare's limits and ordering, every filter and their precedence, paging,
// ordering, counting, the search by ids, the light search, and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "models/repo/email/fixture.h"
#include "support/log_capture.h"

using namespace email_test;

namespace {

// One e-mail of the shared data set. An unset reasons stands for an e-mail stored without reasons,
// which is a different case from an empty list.
struct Seed {
    int n;
    const char* account;
    const char* sender;
    std::vector<std::string> recipients;
    const char* subject;
    std::optional<std::vector<std::string>> reasons;
    int64_t date;
};

// The values are picked so that filters can be told apart. E-mails 1 and 3 share a sender, 3 and 6
// share a date, 4 has no reasons, 5 has an empty sender. "abc report" and "a_c" both fit the
// pattern a_c. The tests rely on these numbers, so a changed seed shifts many expected lists.
const std::vector<Seed> kSeeds = {
    {1, "alice", "boss@corp.com", {"a@x.com"}, "abc report", {{"spam"}}, 1000},
    {2, "alice", "news@list.org", {"a@x.com", "b@y.com"}, "Weekly NEWS", {{"spam", "phish"}}, 2000},
    {3, "bob", "boss@corp.com", {"b@y.com"}, "a_c", {{"virus"}}, 3000},
    {4, "bob", "x@z.com", {"c@z.com"}, "hello", std::nullopt, 4000},
    {5, "carol", "", {"e@v.com"}, "100% sure", {{"spam"}}, 5000},
    {6, "alice", "y@z.com", {"d@w.com"}, "zzz", {{"other"}}, 3000},
};

class SearchTest : public RepoTest {
protected:
    // Saves the seeds in list order, so eh.id_int rises with the seed number, and ordering by
    // id_int gives 1 to 6. A failed save is fatal here and the test body is then not run.
    void SetUp() override {
        RepoTest::SetUp();
        for (const auto& s : kSeeds) {
            Email e;
            e.ID = Id(s.n);
            e.AccountName = s.account;
            e.Sender = s.sender;
            e.Recipients = s.recipients;
            e.Subject = s.subject;
            e.Reasons = s.reasons;
            e.ReceivedDate = s.date;
            // The size follows from the number, so e-mail 2 has 20 bytes and e-mail 6 has 60;
            // later checks use these values.
            e.SizeBytes = s.n * 10;
            // Just one seed has a script, so the searches meet e-mails both with and without a
            // script_info row.
            if (s.n == 2) e.ScriptHeader = {"X-PHP-Script: s", "d.example", "/p"};
            ASSERT_TRUE(repo().Save(Bg(), e));
        }
    }

    // Numbers of the found e-mails, in row order.
    std::vector<int> numbers(const std::vector<Email>& items) {
        // The first eight characters of an id are its number in hex, so 0000000a reads back as 10.
        // Row order is kept, which lets the ordering tests compare the result directly.
        std::vector<int> out;
        for (const auto& e : items) out.push_back(std::stoi(e.ID.substr(0, 8), nullptr, 16));
        return out;
    }
    std::vector<int> numbers(const std::vector<LightEmail>& items) {
        std::vector<int> out;
        for (const auto& e : items) out.push_back(std::stoi(e.EmailID.substr(0, 8), nullptr, 16));
        return out;
    }
    // Used where a search names no ordering: SQL then promises no row order, so the numbers are
    // sorted before they are compared.
    static std::vector<int> sorted(std::vector<int> v) {
        std::sort(v.begin(), v.end());
        return v;
    }
};

}  // namespace

// Runs prepare alone, without a database, and checks what it writes back into the record: the
// limit, the direction, and the column with its table.
TEST(SearchParamsPrepare, LimitsAndOrdering) {
    struct Case {
        int64_t limit;
        bool force;
        std::string orderBy;
        int64_t wantLimit;
        // 0 is no ordering, 1 ascending, 2 descending.
        int wantOrder;
        std::string wantCol, wantTable;
    };
    // Zero, a negative limit, or one above 120 without force becomes 120. The last character of
    // the ordering is cut off as its sign: "-" means descending, another character ascending. So
    // "received_date-" gives received_date with 2, while "sender" becomes the unknown "sende" and
    // falls back to eh.id_int. The two characters of "x-" are too short to give an ordering, but
    // "abc" is long enough.
    const Case cases[] = {
        {0, false, "", 120, 0, "", ""},
        {0, true, "", 120, 0, "", ""},
        {500, false, "", 120, 0, "", ""},
        {500, true, "", 500, 0, "", ""},
        {120, false, "", 120, 0, "", ""},
        {7, false, "", 7, 0, "", ""},
        {-3, false, "", 120, 0, "", ""},  // a negative limit is the default page
        {-1, true, "", 120, 0, "", ""},
        {10, false, "x-", 10, 0, "", ""},
        {10, false, "received_date-", 10, 2, "received_date", "eh"},
        {10, false, "received_date+", 10, 1, "received_date", "eh"},
        {10, false, "received_date ", 10, 1, "received_date", "eh"},
        {10, false, "subject-", 10, 2, "subject", "eh"},
        {10, false, "sender+", 10, 1, "sender", "es"},
        {10, false, "recipients+", 10, 1, "recipients", "er"},
        {10, false, "account_name-", 10, 2, "account_name", "ea"},
        {10, false, "sender", 10, 1, "id_int", "eh"},  // its last letter is taken for the sign
        {10, false, "email_id; DROP TABLE eh-", 10, 2, "id_int", "eh"},
        {10, false, "abc", 10, 1, "id_int", "eh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.limit << " " << c.force << " '" << c.orderBy << "'");
        SearchParams p;
        p.Limit = c.limit;
        p.ForceLimit = c.force;
        p.OrderBy = c.orderBy;
        p.prepare();
        EXPECT_EQ(p.Limit, c.wantLimit);
        EXPECT_EQ(p.order, c.wantOrder);
        EXPECT_EQ(p.orderByCol, c.wantCol);
        EXPECT_EQ(p.orderByTable, c.wantTable);
        p.prepare();  // a second run changes nothing
        EXPECT_EQ(p.Limit, c.wantLimit);
        EXPECT_EQ(p.orderByCol, c.wantCol);
    }
}

// Each case sets its filters on a fresh record and compares both the e-mails found and the total.
// Where two date filters are set together, the expected list shows which one counts.
TEST_F(SearchTest, FiltersAndTheirPrecedence) {
    struct Case {
        const char* name;
        std::function<void(SearchParams&)> set;
        std::vector<int> want;
    };
    const Case cases[] = {
        {"none", [](SearchParams&) {}, {1, 2, 3, 4, 5, 6}},
        {"subject wildcard _", [](SearchParams& p) { p.Subject = "a_c"; }, {1, 3}},
        {"subject any case", [](SearchParams& p) { p.Subject = "news"; }, {2}},
        {"subject with %", [](SearchParams& p) { p.Subject = "100%"; }, {5}},
        {"subject quote", [](SearchParams& p) { p.Subject = "'; DROP TABLE eh; --"; }, {}},
        // LIKE alone would stop at the NUL and find each text that ends in what comes before it.
        {"subject holding a NUL", [](SearchParams& p) { p.Subject = std::string("sure\0zzz", 8); }, {}},
        {"sender holding a NUL", [](SearchParams& p) { p.Sender = std::string("corp.com\0zzz", 12); }, {}},
        {"recipient holding a NUL", [](SearchParams& p) { p.Recipients = {std::string("x.com\0zzz", 9)}; }, {}},
        {"reason", [](SearchParams& p) { p.Reason = "phish"; }, {2}},
        {"sender", [](SearchParams& p) { p.Sender = "BOSS@"; }, {1, 3}},
        {"account exact", [](SearchParams& p) { p.AccountName = "alice"; }, {1, 2, 6}},
        {"account not folded", [](SearchParams& p) { p.AccountName = "ALICE"; }, {}},
        {"one recipient inside the list", [](SearchParams& p) { p.Recipients = {"a@x.com"}; }, {1, 2}},
        {"two recipients match whole lists", [](SearchParams& p) { p.Recipients = {"a@x.com", "b@y.com"}; }, {1, 3}},
        {"date exact", [](SearchParams& p) { p.ReceivedDate = 3000; }, {3, 6}},
        {"date exact wins over from",
         [](SearchParams& p) {
             // Date 3000 fits e-mails 3 and 6. Had the lower bound of 4000 been applied as well,
             // nothing would be left.
             p.ReceivedDate = 3000;
             p.ReceivedDateFrom = 4000;
         },
         {3, 6}},
        {"since wins over to",
         [](SearchParams& p) {
             // E-mails 4 and 5, dated 4000 and 5000, are expected although they lie past the upper
             // bound, which shows that the bound is dropped. E-mail 3 at exactly 3000 shows that
             // the since date is inclusive.
             p.SinceReceivedDate = 3000;
             p.ReceivedDateTo = 3000;
         },
         {3, 4, 5, 6}},
        {"since wins over from",
         [](SearchParams& p) {
             // With the lower bound of 5000 in force just e-mail 5 would remain.
             p.SinceReceivedDate = 1;
             p.ReceivedDateFrom = 5000;
         },
         {1, 2, 3, 4, 5, 6}},
        {"from and to",
         [](SearchParams& p) {
             // Both ends are inclusive: e-mail 2 lies on 2000, and 3 and 6 lie on 3000.
             p.ReceivedDateFrom = 2000;
             p.ReceivedDateTo = 3000;
         },
         {2, 3, 6}},
        {"to alone is no filter", [](SearchParams& p) { p.ReceivedDateTo = 2000; }, {1, 2, 3, 4, 5, 6}},
        {"negative dates are no filter",
         [](SearchParams& p) {
             p.ReceivedDate = -1;
             p.SinceReceivedDate = -1;
         },
         {1, 2, 3, 4, 5, 6}},
        {"filters combine",
         [](SearchParams& p) {
             // Alice has e-mails 1, 2 and 6, and the date leaves 2 and 6. Of their reasons,
             // "spam,phish" has no "o" and "other" has one, so 6 remains.
             p.AccountName = "alice";
             p.SinceReceivedDate = 2000;
             p.Reason = "o";
         },
         {6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SearchParams p;
        c.set(p);
        // The record goes in by pointer because the search writes its normalised values back, so
        // each case needs a record of its own.
        auto r = repo().Search(vq::core::Context::Background(), &p);
        ASSERT_TRUE(r) << Msg(r);
        EXPECT_EQ(sorted(numbers(r->Items)), c.want);
        // The total can be compared with the list length because six e-mails fit well within the
        // default page of 120.
        EXPECT_EQ(r->MaxCount, static_cast<int64_t>(c.want.size()));
    }
    // The subject with a quote and DROP TABLE was matched as plain text, so the table still holds
    // its six rows.
    EXPECT_EQ(counts()["eh"], 6);
}

// First checks orderings without ties by exact row order together with limit and offset, then
// orderings with ties by the values of the ordered column.
TEST_F(SearchTest, OrderingAndPaging) {
    struct Case {
        std::string orderBy;
        int64_t limit, offset;
        std::vector<int> want;
    };
    const Case cases[] = {
        {"subject+", 0, 0, {5, 2, 3, 1, 4, 6}},
        {"subject-", 0, 0, {6, 4, 1, 3, 2, 5}},
        {"recipients+", 0, 0, {1, 2, 3, 4, 6, 5}},
        {"unknown-", 0, 0, {6, 5, 4, 3, 2, 1}},  // eh.id_int
        {"sender", 0, 0, {1, 2, 3, 4, 5, 6}},    // no sign: "sende" is unknown, ascending
        {"unknown+", 2, 1, {2, 3}},
        {"unknown+", -1, 4, {5, 6}},  // a negative limit is the default page, the offset holds
        {"unknown+", -1, 0, {1, 2, 3, 4, 5, 6}},
        {"unknown+", 3, 10, {}},
        {"unknown+", 1, -2, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.orderBy << " " << c.limit << " " << c.offset);
        SearchParams p;
        p.OrderBy = c.orderBy;
        p.Limit = c.limit;
        p.Offset = c.offset;
        auto r = repo().Search(vq::core::Context::Background(), &p);
        ASSERT_TRUE(r) << Msg(r);
        // Compared without sorting, since the row order is what is tested.
        EXPECT_EQ(numbers(r->Items), c.want);
        EXPECT_EQ(r->MaxCount, 6);  // the total ignores paging
    }

    // Orders with ties are checked on the ordered column.
    auto column = [&](const std::string& orderBy, auto field) {
        // Runs one search in the given order and returns the chosen field of each row as text. A
        // failed search is recorded and gives an empty list; ASSERT cannot be used here because it
        // needs a function that returns nothing.
        SearchParams p;
        p.OrderBy = orderBy;
        auto r = repo().Search(vq::core::Context::Background(), &p);
        EXPECT_TRUE(r) << Msg(r);
        std::vector<std::string> out;
        if (r)
            for (const auto& e : r->Items) out.push_back(field(e));
        return out;
    };
    // Dates are turned into text so that one helper can return the same type for each of the
    // fields.
    auto date = [](const Email& e) { return std::to_string(e.ReceivedDate); };
    auto account = [](const Email& e) { return e.AccountName; };
    auto sender = [](const Email& e) { return e.Sender; };
    // E-mails 3 and 6 share the date 3000. Which of them comes first is not fixed, so comparing
    // numbers here could fail without a fault in the ordering.
    EXPECT_EQ(column("received_date-", date),
              (std::vector<std::string>{"5000", "4000", "3000", "3000", "2000", "1000"}));
    EXPECT_EQ(column("received_date+", date),
              (std::vector<std::string>{"1000", "2000", "3000", "3000", "4000", "5000"}));
    EXPECT_EQ(column("account_name+", account),
              (std::vector<std::string>{"alice", "alice", "alice", "bob", "bob", "carol"}));
    EXPECT_EQ(column("sender-", sender),
              (std::vector<std::string>{"y@z.com", "x@z.com", "news@list.org", "boss@corp.com", "boss@corp.com", ""}));
}

TEST_F(SearchTest, RecordsAsTheApiShowsThem) {
    SearchParams p;
    // An unknown column falls back to ascending eh.id_int, so index 1 is e-mail 2 and index 3 is
    // e-mail 4 in the checks below.
    p.OrderBy = "unknown+";
    auto r = repo().Search(vq::core::Context::Background(), &p);
    ASSERT_TRUE(r) << Msg(r);
    ASSERT_EQ(r->Items.size(), 6u);

    // Built field by field from the seed, so the comparison of whole records also covers how the
    // lists of recipients and reasons come back from their stored text.
    Email two;
    two.ID = Id(2);
    two.SizeBytes = 20;
    two.AccountName = "alice";
    two.Sender = "news@list.org";
    two.Recipients = {"a@x.com", "b@y.com"};
    two.ReceivedDate = 2000;
    two.Subject = "Weekly NEWS";
    two.Reasons = std::vector<std::string>{"spam", "phish"};
    two.ScriptHeader = {"X-PHP-Script: s", "d.example", "/p"};
    EXPECT_EQ(r->Items[1], two);

    // No reasons stored: absent, not an empty list; no script row: an empty script header.
    EXPECT_FALSE(r->Items[3].Reasons.has_value());
    EXPECT_TRUE(r->Items[3].ScriptHeader.Empty());

    // The caller's record is normalised by the search.
    EXPECT_EQ(p.Limit, 120);
    // The sign "+" became 1, and the unknown column became eh.id_int. A caller that uses the
    // record again sees these values and not its own.
    EXPECT_EQ(p.order, 1);
    EXPECT_EQ(p.orderByTable, "eh");
    EXPECT_EQ(p.orderByCol, "id_int");

    // Finding nothing is a success with an empty list and a total of 0, not an error.
    SearchParams nothing;
    nothing.Subject = "no such subject";
    auto empty = repo().Search(vq::core::Context::Background(), &nothing);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->Items.empty());
    EXPECT_EQ(empty->MaxCount, 0);

    // A null record is refused by both searches with the same error value, which a caller can test
    // for with Is.
    EXPECT_TRUE(vq::core::Is(repo().Search(vq::core::Context::Background(), nullptr).error(), ErrSearchParamsIsEmpty));
    EXPECT_TRUE(vq::core::Is(repo().SearchLight(nullptr).error(), ErrSearchParamsIsEmpty));
}

// A search by ids ignores the other filters, the ordering and the paging of the page; its total
// still counts by the other filters.
TEST_F(SearchTest, ByIds) {
    SearchParams p;
    // Id 99 is not stored and id 3 is given twice: the missing one is passed over and the double
    // one comes back once. The limit of 1 and the offset of 5 set below would empty the page if
    // they were applied.
    p.EmailIDs = {Id(3), Id(1), Id(99), Id(3)};
    p.Subject = "zzz";
    p.Limit = 1;
    p.Offset = 5;
    p.OrderBy = "subject-";
    auto r = repo().Search(vq::core::Context::Background(), &p);
    ASSERT_TRUE(r) << Msg(r);
    EXPECT_EQ(sorted(numbers(r->Items)), (std::vector<int>{1, 3}));
    EXPECT_EQ(r->MaxCount, 1);  // e-mail 6, by subject

    // The account does narrow a search by ids: of e-mails 3 and 1, just 3 is bob's. The total
    // counts bob's e-mails with the subject "zzz", and there are none.
    p.AccountName = "bob";
    r = repo().Search(vq::core::Context::Background(), &p);
    ASSERT_TRUE(r) << Msg(r);
    EXPECT_EQ(numbers(r->Items), (std::vector<int>{3}));
    EXPECT_EQ(r->MaxCount, 0);

    // More ids than one statement may carry: searched in parts, each e-mail once.
    SearchParams many;
    // E-mail 2 only at the very end (the second part), duplicates of the others there too.
    const int total = static_cast<int>(MaxStatementValues()) + 100;
    // Filler ids that match no stored e-mail; they are there to push the list past what one
    // statement takes.
    for (int i = 0; i < total; ++i) many.EmailIDs.push_back(Id(1000 + i));
    // The numbers rise, so a later insert does not move an earlier one, and e-mail n ends up at
    // index n * 1000. The list must already be that long, since an iterator past its end is
    // undefined behaviour; the last insert needs 6000 ids.
    for (int n : {1, 3, 4, 5, 6}) many.EmailIDs.insert(many.EmailIDs.begin() + n * 1000, Id(n));
    // E-mails 1 and 6 now stand both early and at the end. Duplicates must be dropped across the
    // parts too, or these two would be returned twice.
    for (int n : {1, 2, 6}) many.EmailIDs.push_back(Id(n));
    many.AccountName = "alice";
    r = repo().Search(vq::core::Context::Background(), &many);
    ASSERT_TRUE(r) << Msg(r);
    EXPECT_EQ(sorted(numbers(r->Items)), (std::vector<int>{1, 2, 6}));
}

// Unlike ids, a list of recipients is not split over several statements: one value above the limit
// fails the search with an error that names the count and the limit.
TEST_F(SearchTest, TooManyRecipientsAreRefusedClearly) {
    SearchParams p;
    const size_t n = MaxStatementValues() + 1;
    for (size_t i = 0; i < n; ++i) p.Recipients.push_back("r" + std::to_string(i) + "@x.com");
    auto r = repo().Search(vq::core::Context::Background(), &p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(vq::core::Is(r.error(), ErrTooManySearchValues));
    EXPECT_EQ(r.error().Message(), "too many values to search for: " + std::to_string(n) + ", at most " +
                                       std::to_string(MaxStatementValues()) + " are allowed");

    // Up to the limit the list goes into one statement.
    p.Recipients.resize(MaxStatementValues());
    // The one value that matches stands last, so finding e-mail 1 shows that the list reached the
    // statement to its end. E-mail 2 is not found because its stored list is longer than this one
    // address.
    p.Recipients.back() = "a@x.com";
    r = repo().Search(vq::core::Context::Background(), &p);
    ASSERT_TRUE(r) << Msg(r);
    EXPECT_EQ(numbers(r->Items), std::vector<int>{1});
}

// The light search filters by account and by the two date bounds. In the first case the other
// filters are set to values that fit nothing, so a result at all shows that they are ignored.
TEST_F(SearchTest, LightSearch) {
    struct Case {
        const char* name;
        std::function<void(SearchParams&)> set;
        std::vector<int> want;
        // Kept apart from the list because a page may be shorter than the total: the case with
        // limit 2 shows two e-mails and counts six.
        int64_t wantCount;
    };
    // An upper date bound alone does filter here, while the full search ignores it: 2000 leaves
    // e-mails 2 and 1.
    const Case cases[] = {
        {"account and dates; other filters ignored",
         [](SearchParams& p) {
             // Alice's e-mails are dated 1000, 2000 and 3000, so the inclusive range from 2000 to
             // 3000 keeps 2 and 6.
             p.AccountName = "alice";
             p.ReceivedDateFrom = 2000;
             p.ReceivedDateTo = 3000;
             p.Subject = "nothing like it";
             p.Recipients = {"nobody"};
             p.ReceivedDate = 1;
             p.EmailIDs = {Id(99)};
             p.OrderBy = "unknown+";
         },
         {2, 6}, 2},
        {"to alone", [](SearchParams& p) { p.ReceivedDateTo = 2000; p.OrderBy = "unknown-"; }, {2, 1}, 2},
        {"page", [](SearchParams& p) { p.OrderBy = "received_date-"; p.Limit = 2; }, {5, 4}, 6},
        {"negative limit with offset", [](SearchParams& p) { p.OrderBy = "unknown+"; p.Limit = -1; p.Offset = 4; },
         {5, 6}, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SearchParams p;
        c.set(p);
        auto r = repo().SearchLight(&p);
        ASSERT_TRUE(r) << Msg(r);
        EXPECT_EQ(numbers(r->Items), c.want);
        EXPECT_EQ(r->MaxCount, c.wantCount);
    }

    // Tables that the light search does not join fall back to eh.id_int, written back.
    SearchParams p;
    p.OrderBy = "sender-";
    auto r = repo().SearchLight(&p);
    ASSERT_TRUE(r) << Msg(r);
    EXPECT_EQ(numbers(r->Items), (std::vector<int>{6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(p.orderByTable, "eh");
    EXPECT_EQ(p.orderByCol, "id_int");
    EXPECT_EQ(p.order, 2);
    // A light record holds the id, the account and the size, here 6 * 10 = 60.
    EXPECT_EQ(r->Items[0], (LightEmail{Id(6), "alice", 60}));

    // The account table is joined by the light search, so this ordering is kept and not replaced
    // by eh.id_int; carol is the highest name.
    SearchParams byAccount;
    byAccount.OrderBy = "account_name-";
    r = repo().SearchLight(&byAccount);
    ASSERT_TRUE(r) << Msg(r);
    ASSERT_EQ(r->Items.size(), 6u);
    EXPECT_EQ(r->Items[0].AccountName, "carol");
    EXPECT_EQ(byAccount.orderByTable, "ea");
}

// The full search needs sender, account and recipients rows; the light one only the account's.
TEST_F(SearchTest, JoinsDecideWhatIsFound) {
    // Written with plain SQL so that single rows can be left out. This e-mail gets an account and
    // a recipients row but no sender row.
    dbt::Exec(wdb(), "INSERT INTO eh (email_id, size_bytes, received_date, subject) VALUES ('" + Id(7) +
                         "', 70, 7000, 'lonely')");
    // The id_int is given by the database on insert, so it is looked up again through the unique
    // subject.
    dbt::Exec(wdb(), "INSERT INTO ea (eh_id_int, account_name) SELECT id_int, 'dave' FROM eh WHERE subject = 'lonely'");
    dbt::Exec(wdb(), "INSERT INTO er (eh_id_int, recipients) SELECT id_int, 'r@x' FROM eh WHERE subject = 'lonely'");

    // The missing es row makes the inner join drop the e-mail, from the list and from the total
    // alike.
    SearchParams full;
    full.AccountName = "dave";
    auto r = repo().Search(vq::core::Context::Background(), &full);
    ASSERT_TRUE(r) << Msg(r);
    EXPECT_TRUE(r->Items.empty());
    EXPECT_EQ(r->MaxCount, 0);

    SearchParams light;
    light.AccountName = "dave";
    auto l = repo().SearchLight(&light);
    ASSERT_TRUE(l) << Msg(l);
    EXPECT_EQ(numbers(l->Items), std::vector<int>{7});
    EXPECT_EQ(l->MaxCount, 1);

    // Without a filter the totals still count only what the listings can show: one more e-mail
    // row without any of its joined rows is in neither.
    dbt::Exec(wdb(), "INSERT INTO eh (email_id, size_bytes, received_date, subject) VALUES ('" + Id(8) +
                         "', 80, 8000, 'bare')");
    // E-mail 7 has an account row and so appears in the light listing alone, giving 7 there
    // against 6 in the full one. E-mail 8 has no joined row and is in neither.
    SearchParams all;
    auto a = repo().Search(vq::core::Context::Background(), &all);
    ASSERT_TRUE(a) << Msg(a);
    EXPECT_EQ(sorted(numbers(a->Items)), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(a->MaxCount, 6);
    SearchParams allLight;
    auto al = repo().SearchLight(&allLight);
    ASSERT_TRUE(al) << Msg(al);
    EXPECT_EQ(sorted(numbers(al->Items)), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(al->MaxCount, 7);
}

// The totals are counted more cheaply than the first statements did (no DISTINCT, no outer join
// of the script row); their answers must not change.
TEST_F(SearchTest, TotalsMatchTheFirstStatements) {
    // More e-mails, with scripts and attachments, over the seeds' accounts.
    for (int n = 10; n < 70; ++n) {
        // Sixty e-mails whose properties repeat at different steps, so the filters cut across each
        // other. Every third one is bob's and has a script, every fourth has two recipients, every
        // fifth has the reason virus.
        Email e;
        e.ID = Id(n);
        e.AccountName = n % 3 ? "alice" : "bob";
        e.Sender = n % 2 ? "boss@corp.com" : "list@news.org";
        e.Recipients = n % 4 ? std::vector<std::string>{"a@x.com"} : std::vector<std::string>{"a@x.com", "b@y.com"};
        e.Subject = "report " + std::to_string(n);
        e.Reasons = std::vector<std::string>{n % 5 ? "spam" : "virus"};
        // The dates run from 1500 to 4450. The range 2000 to 3500 used below covers numbers 20 to
        // 50, of which ten are bob's; with seed 3 that makes 11.
        e.ReceivedDate = 1000 + n * 50;
        e.SizeBytes = n;
        if (n % 3 == 0) e.ScriptHeader = {"X-PHP-Script: s", "d.example", "/p"};
        // Two attachment rows for one e-mail would double it in a count without DISTINCT, should
        // the attachments table ever be joined there.
        if (n % 7 == 0) e.Attachments = {{"application/pdf", "a.pdf", 10}, {"text/plain", "b.txt", 5}};
        ASSERT_TRUE(repo().Save(Bg(), e));
    }
    // The reference statement: DISTINCT counts an e-mail once whatever the joins multiply. The
    // search's cheaper count has to give the same number.
    const std::string fullFrom =
        "SELECT COUNT(DISTINCT(eh.id_int)) AS cnt FROM eh INNER JOIN es ON eh.id_int = es.eh_id_int "
        "INNER JOIN ea ON eh.id_int = ea.eh_id_int INNER JOIN er ON eh.id_int = er.eh_id_int "
        "LEFT JOIN script_info si ON eh.id_int = si.eh_id_int";
    const std::string lightFrom = "SELECT COUNT(DISTINCT(eh.id_int)) AS cnt FROM eh INNER JOIN ea ON eh.id_int = ea.eh_id_int";
    struct Case {
        const char* name;
        std::function<void(SearchParams&)> set;
        // The conditions are written out by hand for each kind of search. An empty lightWhere
        // beside a set filter means that the light search ignores that filter and counts all
        // e-mails with an account row.
        std::string fullWhere, lightWhere;
        std::vector<vq::db::sql::Arg> fullArgs, lightArgs;
    };
    const Case cases[] = {
        {"no filter", [](SearchParams&) {}, "", "", {}, {}},
        {"account", [](SearchParams& p) { p.AccountName = "alice"; }, " WHERE ea.account_name = ?",
         " WHERE ea.account_name = ?", {"alice"}, {"alice"}},
        {"subject and sender",
         [](SearchParams& p) {
             // Matches the 30 e-mails with odd numbers and seed 1, whose subject is "abc report":
             // 31 in all.
             p.Subject = "report";
             p.Sender = "boss";
         },
         " WHERE eh.subject LIKE ? AND es.sender LIKE ?", "", {"%report%", "%boss%"}, {}},
        {"recipients",
         [](SearchParams& p) { p.Recipients = {"a@x.com", "b@y.com"}; }, " WHERE er.recipients IN (?,?)", "",
         {"a@x.com", "b@y.com"}, {}},
        {"account and dates",
         [](SearchParams& p) {
             p.AccountName = "bob";
             p.ReceivedDateFrom = 2000;
             p.ReceivedDateTo = 3500;
         },
         " WHERE ea.account_name = ? AND eh.received_date >= ? AND eh.received_date <= ?",
         " WHERE ea.account_name = ? AND eh.received_date >= ? AND eh.received_date <= ?",
         {"bob", int64_t{2000}, int64_t{3500}}, {"bob", int64_t{2000}, int64_t{3500}}},
        {"reason", [](SearchParams& p) { p.Reason = "virus"; }, " WHERE eh.reasons LIKE ?", "", {"%virus%"}, {}},
    };
    auto oldCount = [&](const std::string& sql, const std::vector<vq::db::sql::Arg>& args) {
        // Starts at -1, which no count can equal, so a failed query cannot pass for a matching
        // total.
        int64_t n = -1;
        auto st = svc.QuarantineReadDB()->QueryRow(Bg(), sql, args).Scan(n);
        EXPECT_TRUE(st) << sql << ": " << Msg(st);
        return n;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SearchParams p;
        c.set(p);
        // Copied before the first search, because that search writes its normalised values into p.
        SearchParams l = p;
        auto r = repo().Search(vq::core::Context::Background(), &p);
        ASSERT_TRUE(r) << Msg(r);
        EXPECT_EQ(r->MaxCount, oldCount(fullFrom + c.fullWhere, c.fullArgs));
        // Guards the comparison above: two statements that both find nothing would agree without
        // proving anything.
        EXPECT_GT(r->MaxCount, 0);
        auto lr = repo().SearchLight(&l);
        ASSERT_TRUE(lr) << Msg(lr);
        EXPECT_EQ(lr->MaxCount, oldCount(lightFrom + c.lightWhere, c.lightArgs));
    }
}

// Rows that cannot be read fail the search with the first five row errors.
TEST_F(SearchTest, UnreadableRowsAreCollected) {
    // Seven rows with a NULL subject, which cannot be read into the record's text. That is two
    // more than the five errors that are kept.
    for (int n = 10; n < 17; ++n)
        dbt::Exec(wdb(), "INSERT INTO eh (email_id, size_bytes, received_date, subject) VALUES ('" + Id(n) +
                             "', 1, 1, NULL)");
    // Without these rows the inner joins would drop the e-mails and no row would fail. The NULL
    // subject picks just the seven new ones, so the seeds stay readable.
    for (const char* child : {"INSERT INTO ea (eh_id_int, account_name) SELECT id_int, 'x' FROM eh WHERE subject IS NULL",
                              "INSERT INTO es (eh_id_int, sender) SELECT id_int, 's' FROM eh WHERE subject IS NULL",
                              "INSERT INTO er (eh_id_int, recipients) SELECT id_int, 'r' FROM eh WHERE subject IS NULL"})
        dbt::Exec(wdb(), child);
    SearchParams p;
    auto r = repo().Search(vq::core::Context::Background(), &p);
    ASSERT_FALSE(r);
    const std::string text = r.error().Message();
    // rfind with position 0 tests whether the text begins with this prefix, without searching
    // further.
    EXPECT_EQ(text.rfind("select failed, errors: scan failed: ", 0), 0u) << text;
    size_t kept = 0;
    // Stepping one past each match lets the next find go on to the following one.
    for (size_t at = 0; (at = text.find("scan failed: ", at)) != std::string::npos; ++at) ++kept;
    EXPECT_EQ(kept, 5u) << text;
    // Five errors are joined by four semicolons; a sixth one kept would add another.
    EXPECT_EQ(std::count(text.begin(), text.end(), ';'), 4) << text;
}

// A failed page statement is logged with its text (values bound, never spliced in) and returned.
TEST_F(SearchTest, FailedStatementIsLoggedWithItsText) {
    // Declared before the capture that uses it, so the directory is destroyed after it.
    vqtest::ScratchDir logDir;
    vqtest::LogCapture logs(logDir);
    // The full search joins script_info for its page, so removing the table makes that statement
    // fail.
    dbt::Exec(wdb(), "DROP TABLE script_info");

    SearchParams p;
    p.Subject = "'; DROP TABLE eh; --";
    p.Recipients = {"a@x.com", "b@y.com"};
    p.ReceivedDateFrom = 10;
    p.OrderBy = "received_date-";
    p.Limit = -1;
    p.Offset = 3;
    auto r = RepoImpl(std::make_shared<MessageStore>(root, vq::helpers::SystemFileOps()), handles()).Search(vq::core::Context::Background(), &p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "no such table: script_info");

    auto lines = logs.WithMessage("failed to query DB");
    ASSERT_EQ(lines.size(), 1u);
    // The text is compared exactly, double spaces after WHERE and AND included. Values appear as
    // question marks, two of them for the two recipients, while the limit and the offset are
    // written into the text as numbers.
    const std::string query =
        "SELECT eh.email_id, eh.size_bytes, eh.received_date, eh.reasons, eh.subject, es.sender, ea.account_name, "
        "er.recipients, si.script_header, si.script_domain, si.script_path FROM eh INNER JOIN es ON eh.id_int = "
        "es.eh_id_int INNER JOIN ea ON eh.id_int = ea.eh_id_int INNER JOIN er ON eh.id_int = er.eh_id_int LEFT JOIN "
        "script_info si ON eh.id_int = si.eh_id_int WHERE  eh.subject LIKE ? AND  er.recipients IN (?,?) AND  "
        "eh.received_date >= ? ORDER BY eh.received_date DESC LIMIT 120 OFFSET 3";  // -1 is the default page
    EXPECT_NE(lines[0].find("\"query\": \"" + query + "\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"error\": \"no such table: script_info\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"component\": \"email.Repo\""), std::string::npos) << lines[0];
    // The DROP TABLE inside the subject was not run: the six seeds are still there.
    EXPECT_EQ(dbt::Int(wdb(), "SELECT count(*) FROM eh"), 6);

    // The light search wraps its failure instead.
    dbt::Exec(wdb(), "ALTER TABLE ea RENAME TO ea_gone");
    // With ea renamed, the light search lacks the one table that it joins to eh.
    SearchParams l;
    RepoImpl light(std::make_shared<MessageStore>(root, vq::helpers::SystemFileOps()), handles());
    EXPECT_EQ(Msg(light.SearchLight(&l)), "failed to query DB: no such table: ea");
}

// Without ForceLimit a page holds at most 120 e-mails; the total is always the full count.
TEST_F(RepoTest, PageCapAndForcedLimit) {
    // Inserts 130 e-mails, ten more than the page cap, through a recursive query. The ids have the
    // number in hex at the front, as the other ids here do.
    dbt::Exec(wdb(),
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 130) "
              "INSERT INTO eh (email_id, size_bytes, received_date, subject, reasons) "
              "SELECT printf('%08x-aaaa-4bbb-8ccc-%012x', i, i), i, 1000 + i, 's', 'r' FROM n");
    // Each e-mail gets one row per joined table, which the full search needs to list it.
    for (const char* child : {"INSERT INTO ea (eh_id_int, account_name) SELECT id_int, 'acc' FROM eh",
                              "INSERT INTO es (eh_id_int, sender) SELECT id_int, 'snd' FROM eh",
                              "INSERT INTO er (eh_id_int, recipients) SELECT id_int, 'rcp' FROM eh"})
        dbt::Exec(wdb(), child);

    struct Case {
        int64_t limit;
        bool force;
        size_t want;
    };
    // A negative limit is the default page, never every e-mail.
    for (const auto& c : {Case{0, false, 120}, Case{500, false, 120}, Case{500, true, 130}, Case{125, true, 125},
                          Case{-1, false, 120}, Case{-1, true, 120}, Case{-500, false, 120}}) {
        // With force, 500 returns the 130 stored e-mails and 125 cuts the page above the usual
        // cap; without force, 500 becomes 120.
        SCOPED_TRACE(testing::Message() << c.limit << " " << c.force);
        SearchParams p;
        p.Limit = c.limit;
        p.ForceLimit = c.force;
        auto r = repo().Search(vq::core::Context::Background(), &p);
        ASSERT_TRUE(r) << Msg(r);
        EXPECT_EQ(r->Items.size(), c.want);
        EXPECT_EQ(r->MaxCount, 130);
        // A fresh record, since the full search has already changed the limit in the first one.
        SearchParams lp;
        lp.Limit = c.limit;
        lp.ForceLimit = c.force;
        auto l = repo().SearchLight(&lp);
        ASSERT_TRUE(l) << Msg(l);
        EXPECT_EQ(l->Items.size(), c.want);
        EXPECT_EQ(l->MaxCount, 130);
    }
}

// A search whose one row would take a minute to match (a 1 MiB subject against 20,000 "a" and a
// "b"): it ends with its context, cancelled or past its deadline, with the context's own error,
// and gives its read connection back; the pool then serves as before.
TEST_F(RepoTest, ASearchEndsWithItsContextAndLeavesTheReadPoolWhole) {
    Email slow = sample(Id(1));
    // 1,048,576 times "a". At nearly each start position the pattern matches 20,000 letters before
    // it fails on the "b", which comes to about 20 thousand million comparisons.
    slow.Subject = std::string(1 << 20, 'a');
    ASSERT_TRUE(repo().Save(Bg(), slow));
    auto pool = handles().Read();
    ASSERT_TRUE(pool);
    for (bool deadline : {false, true}) {
        SCOPED_TRACE(deadline ? "deadline" : "cancelled");
        auto [ctx, cancel] = deadline ? vq::core::Context::WithTimeout(Bg(), std::chrono::milliseconds(300))
                                      : vq::core::Context::WithCancel(Bg());
        // The thread is started in both rounds so that it can be joined without a condition; for
        // the deadline it returns at once and the context runs out by itself.
        std::thread canceller([c = cancel, deadline] {
            if (deadline) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            c();
        });
        SearchParams p;
        p.Subject = std::string(20000, 'a') + "b";
        auto start = std::chrono::steady_clock::now();
        auto r = repo().Search(ctx, &p);
        auto took = std::chrono::steady_clock::now() - start;
        // Joined before the first fatal check: leaving the loop with a thread still joinable would
        // end the whole program through std::terminate.
        canceller.join();
        cancel();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), deadline ? vq::core::ErrDeadlineExceeded : vq::core::ErrCanceled) << Msg(r);
        // Far above the 300 ms after which the context ends and far below the time the full match
        // needs, so slow machines pass and an ignored context does not.
        EXPECT_LT(took, std::chrono::seconds(5));
        EXPECT_EQ(pool->Stats().inUse, 0);
    }
    // Every connection of the pool can be taken at once: none was kept.
    const int open = pool->Stats().maxOpen;
    ASSERT_GT(open, 0);
    // A connection that was kept would make the last Connect wait; the limit of five seconds turns
    // that into a failure instead of a hang.
    auto [connCtx, connCancel] = vq::core::Context::WithTimeout(Bg(), std::chrono::seconds(5));
    std::vector<vq::db::sql::Conn> held;
    // The connections are held together, since taking and returning them one by one could hand out
    // the same one each time.
    for (int i = 0; i < open; ++i) {
        auto c = pool->Connect(connCtx);
        ASSERT_TRUE(c) << Msg(c);
        held.push_back(std::move(*c));
    }
    // Given back before the last search, which needs a read connection of its own.
    held.clear();
    connCancel();
    SearchParams quick;
    // Matches at the very start of the long subject, so this search ends quickly on the same row.
    quick.Subject = "aaa";
    auto r = repo().Search(Bg(), &quick);
    ASSERT_TRUE(r) << Msg(r);
    EXPECT_EQ(r->MaxCount, 1);
}
