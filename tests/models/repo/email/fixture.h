// Shared set-up of the e-mail repository tests: a migrated quarantine database and a storage
// root in a scratch folder, row readers, and stored-file helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/result_text.h"
#include "db/db.h"
#include "db/dbutil.h"
#include "helpers/fs.h"
#include "helpers/paths.h"
#include "models/repo/email/repo.h"
#include "support/scratch.h"

namespace email_test {

using namespace vq::models::repo::email;
namespace dbt = vq::db::testing;

inline const vq::core::Context& Bg() { return dbt::Bg(); }

using vqtest::Msg;

// A fixed, well-formed id per number, so expectations can name e-mails.
inline std::string Id(int n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%08x-aaaa-4bbb-8ccc-%012x", static_cast<unsigned>(n), static_cast<unsigned>(n));
    return buf;
}

using dbt::kEmailTables;

class RepoTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(svc.Init(dir.path())) << "database init";
        root = dir.path();
    }

    // The repository is built after any log capture, so its logger writes into it.
    Repo& repo() {
        if (!repo_) repo_ = NewRepo(std::make_shared<MessageStore>(root, vq::helpers::SystemFileOps()), handles());
        return *repo_;
    }
    // The handles of the database this test opened.
    vq::db::Handles handles() const { return svc.Quarantine(); }
    vq::db::sql::DB& wdb() { return *svc.QuarantineDB(); }

    std::map<std::string, int64_t> counts() { return dbt::Counts(wdb(), kEmailTables); }
    int64_t idInt(const std::string& id) { return count("SELECT id_int FROM eh WHERE email_id = ?", id); }
    // Rows of every e-mail table that belong to one eh row (by its id_int).
    std::map<std::string, int64_t> rowsOf(int64_t idInt) {
        std::map<std::string, int64_t> out;
        for (const auto& t : kEmailTables)
            out[t] = count("SELECT count(*) FROM " + t + (t == "eh" ? " WHERE id_int = ?" : " WHERE eh_id_int = ?"),
                           idInt);
        return out;
    }
    template <typename A>
    int64_t count(const std::string& q, const A& arg) {
        int64_t n = -1;
        auto st = wdb().QueryRow(Bg(), q, arg).Scan(n);
        EXPECT_TRUE(st) << q << ": " << Msg(st);
        return n;
    }

    std::string filePath(const std::string& id) { return *vq::helpers::BuildFilePath(root, id); }
    // Puts a stored file in place for an id, as the controller's move does.
    void putFile(const std::string& id, const std::string& content = "stored") {
        auto dirPath = *vq::helpers::BuildDirPath(root, id);
        std::filesystem::create_directories(dirPath);
        vqtest::WriteFile(filePath(id), content, 0600);
    }
    bool fileExists(const std::string& id) { return vqtest::Exists(filePath(id)); }

    // A complete record that passes the save's checks.
    static Email sample(const std::string& id = "") {
        Email e;
        e.ID = id;
        e.SizeBytes = 1234;
        e.AccountName = "alice";
        e.Sender = "sender@example.org";
        e.Recipients = {"one@example.com", "two@example.com"};
        e.ReceivedDate = 1700000000;
        e.Subject = "Hello";
        e.Reasons = std::vector<std::string>{"BAYES_SPAM", "URIBL"};
        e.Attachments = {{"application/pdf", "a.pdf", 100}, {"image/png", "b.png", 200}};
        e.ScriptHeader = {"X-PHP-Script: d.example/x.php", "d.example", "/var/www/x.php"};
        return e;
    }

    vqtest::ScratchDir dir;  // destroyed last
    dbt::Service svc;
    std::string root;

private:
    std::shared_ptr<Repo> repo_;
};

}  // namespace email_test
