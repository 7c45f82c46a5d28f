// Saving an e-mail: its checks, the rows in every table, and what a failed save leaves.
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
    ASSERT_TRUE(repo().Save(Bg(), e));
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
    ASSERT_TRUE(repo().Save(Bg(), f));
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
        EXPECT_EQ(Msg(repo().Save(Bg(), e)), c.want);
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
    ASSERT_TRUE(repo().Save(Bg(), e));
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
        EXPECT_EQ(Msg(repo().Save(Bg(), e)), std::string("insert \"") + table + "\" failed: refused");
        EXPECT_EQ(counts(), (std::map<std::string, int64_t>{
                                {"eh", 0}, {"ea", 0}, {"es", 0}, {"er", 0}, {"at", 0}, {"script_info", 0}}));
    }
}

// A save that cannot begin leaves the files of the store alone: the caller decides about its own.
TEST_F(SaveTest, FailedSaveLeavesTheFilesAlone) {
    putFile(Id(2));
    auto [ctx2, cancel2] = vq::core::Context::WithCancel(Bg());
    cancel2();
    Email f = sample(Id(2));
    EXPECT_EQ(Msg(repo().Save(ctx2, f)), "failed to init transaction: context canceled");
    EXPECT_TRUE(fileExists(Id(2)));
}
