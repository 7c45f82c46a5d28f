// Saving an e-mail: its checks, the rows in every table, and the transaction that the rows and
// the caller's operation share.
#include <gtest/gtest.h>

#include <functional>

#include "db/db.h"
#include "models/repo/email/fixture.h"
#include "support/db_faults.h"
#include "support/log_capture.h"

using namespace email_test;
using vq::core::Status;

namespace {

class SaveTest : public RepoTest {};

}  // namespace

TEST_F(SaveTest, WritesOneRowPerTableAndAttachments) {
    Email e = sample();
    ASSERT_TRUE(repo().Save(Bg(), e, nullptr));
    // An empty id is replaced by a fresh UUID, left in the record.
    ASSERT_TRUE(IsUUIDText(e.ID)) << e.ID;

    auto& db = wdb();
    EXPECT_EQ(dbt::Column(db, "SELECT email_id || '|' || received_date || '|' || size_bytes || '|' || subject || '|' "
                              "|| reasons FROM eh"),
              std::vector<std::string>{e.ID + "|1700000000|1234|Hello|BAYES_SPAM,URIBL"});
    int64_t id = idInt(e.ID);
    EXPECT_EQ(dbt::Column(db, "SELECT eh_id_int || '|' || account_name FROM ea"),
              std::vector<std::string>{std::to_string(id) + "|alice"});
    EXPECT_EQ(dbt::Column(db, "SELECT sender FROM es"), std::vector<std::string>{"sender@example.org"});
    EXPECT_EQ(dbt::Column(db, "SELECT recipients FROM er"), std::vector<std::string>{"one@example.com,two@example.com"});
    EXPECT_EQ(dbt::Column(db, "SELECT name || '|' || content_type || '|' || size FROM at ORDER BY rowid"),
              (std::vector<std::string>{"a.pdf|application/pdf|100", "b.png|image/png|200"}));
    EXPECT_EQ(dbt::Column(db, "SELECT script_header || '|' || script_domain || '|' || script_path FROM script_info"),
              std::vector<std::string>{"X-PHP-Script: d.example/x.php|d.example|/var/www/x.php"});
    EXPECT_EQ(rowsOf(id), (std::map<std::string, int64_t>{
                              {"eh", 1}, {"ea", 1}, {"es", 1}, {"er", 1}, {"at", 2}, {"script_info", 1}}));

    // A given id is kept; a blank script header writes no script row.
    Email f = sample(Id(7));
    f.ScriptHeader = {" ", "", "\t"};
    f.Attachments.clear();
    ASSERT_TRUE(repo().Save(Bg(), f, nullptr));
    EXPECT_EQ(f.ID, Id(7));
    EXPECT_EQ(rowsOf(idInt(Id(7))), (std::map<std::string, int64_t>{
                                        {"eh", 1}, {"ea", 1}, {"es", 1}, {"er", 1}, {"at", 0}, {"script_info", 0}}));
}

TEST_F(SaveTest, ChecksComeFirstAndInOrder) {
    struct Case {
        const char* name;
        std::function<void(Email&)> change;
        const char* want;
    };
    const Case cases[] = {
        {"no account", [](Email& e) { e.AccountName.clear(); }, "account name is empty"},
        {"account before recipients",
         [](Email& e) {
             e.AccountName.clear();
             e.Recipients.clear();
         },
         "account name is empty"},
        {"no recipients", [](Email& e) { e.Recipients.clear(); }, "recipients are empty"},
        {"no date", [](Email& e) { e.ReceivedDate = 0; }, "received date is empty"},
        {"zero size", [](Email& e) { e.SizeBytes = 0; }, "size is empty"},
        {"negative size", [](Email& e) { e.SizeBytes = -5; }, "size is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Email e = sample();
        c.change(e);
        bool ran = false;
        OperationDoer op([&] {
            ran = true;
            return vq::core::Ok();
        });
        EXPECT_EQ(Msg(repo().Save(Bg(), e, &op)), c.want);
        EXPECT_FALSE(ran);
    }
    EXPECT_EQ(counts()["eh"], 0);
}

// An attachment row that cannot be stored is reported as a non-critical error; the e-mail and
// its other rows are saved.
TEST_F(SaveTest, FailedAttachmentRowIsReportedAndSkipped) {
    vqtest::ScratchDir logDir;
    vqtest::LogCapture logs(logDir);
    vqtest::RefuseOn refuse(wdb(), "INSERT", "at", "attachment refused", "NEW.name = 'bad.exe'");
    Email e = sample();
    e.Attachments = {{"a/b", "one.txt", 1}, {"x/y", "bad.exe", 2}, {"c/d", "three.txt", 3}};
    ASSERT_TRUE(repo().Save(Bg(), e, nullptr));
    EXPECT_EQ(dbt::Column(wdb(), "SELECT name FROM at ORDER BY rowid"),
              (std::vector<std::string>{"one.txt", "three.txt"}));
    EXPECT_EQ(rowsOf(idInt(e.ID))["script_info"], 1);

    auto lines = logs.WithMessage("non critical error");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("component": "email.Repo")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"(insert \"at\" failed: attachment refused)"), std::string::npos) << lines[0];
}

// A failing statement ends the save with the table's name; nothing of the e-mail stays.
TEST_F(SaveTest, FailedRowNamesItsTableAndRollsBack) {
    for (const char* table : {"eh", "ea", "es", "er", "script_info"}) {
        SCOPED_TRACE(table);
        vqtest::RefuseOn refuse(wdb(), "INSERT", table, "refused");
        Email e = sample();
        bool ran = false;
        OperationDoer op([&] {
            ran = true;
            return vq::core::Ok();
        });
        EXPECT_EQ(Msg(repo().Save(Bg(), e, &op)), std::string("insert \"") + table + "\" failed: refused");
        EXPECT_FALSE(ran);
        EXPECT_EQ(counts(), (std::map<std::string, int64_t>{
                                {"eh", 0}, {"ea", 0}, {"es", 0}, {"er", 0}, {"at", 0}, {"script_info", 0}}));
    }
}

// The operation runs inside the transaction: its rows are not visible to readers yet, and its
// failure takes them back.
TEST_F(SaveTest, OperationSharesTheTransaction) {
    Email e = sample();
    int64_t seenByReader = -1;
    OperationDoer op([&]() -> Status {
        EXPECT_TRUE(vq::db::QuarantineReadDB()->QueryRow(Bg(), "SELECT count(*) FROM eh").Scan(seenByReader));
        return vq::core::Ok();
    });
    ASSERT_TRUE(repo().Save(Bg(), e, &op));
    EXPECT_EQ(seenByReader, 0);
    EXPECT_EQ(counts()["eh"], 1);

    Email f = sample();
    OperationDoer failing([] { return Status(vq::core::Fail("no space left")); });
    EXPECT_EQ(Msg(repo().Save(Bg(), f, &failing)), "operation failed: no space left");
    EXPECT_EQ(counts(), (std::map<std::string, int64_t>{
                            {"eh", 1}, {"ea", 1}, {"es", 1}, {"er", 1}, {"at", 2}, {"script_info", 1}}));
}

// When the commit fails after the operation filed the message, the file is taken away again:
// no row would ever point at it.
TEST_F(SaveTest, FailedCommitRemovesTheFiledMessage) {
    auto [ctx, cancel] = vq::core::Context::WithCancel(Bg());
    Email e = sample(Id(1));
    OperationDoer moveThenLoseClient([&, cancel = cancel]() -> Status {
        putFile(e.ID, "message");
        cancel();  // the client goes away after the move
        return vq::core::Ok();
    });
    auto st = repo().Save(ctx, e, &moveThenLoseClient);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "failed to commit transaction: context canceled");
    EXPECT_TRUE(vq::core::Is(st.error(), vq::core::ErrCanceled));
    EXPECT_FALSE(fileExists(e.ID));
    EXPECT_EQ(counts()["eh"], 0);

    // Without an operation there is nothing to take back, and another e-mail's file stays.
    putFile(Id(2));
    auto [ctx2, cancel2] = vq::core::Context::WithCancel(Bg());
    cancel2();
    Email f = sample(Id(2));
    EXPECT_EQ(Msg(repo().Save(ctx2, f, nullptr)), "failed to init transaction: context canceled");
    EXPECT_TRUE(fileExists(Id(2)));
}
