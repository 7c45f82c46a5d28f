// The save path against kill -9: the built service is killed while clients stream saves at it,
// at a different moment of the stream in every round, and started again. Whatever was answered
// 201 must still be there, and no message file may be left without rows, nor rows without a file.
#include <signal.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apiserver/support.h"
#include "brask/protocol/stream_fixture.h"
#include "models/repo/email/repo.h"

namespace {

using apitest::Conn;
using apitest::ServiceConfig;
using apitest::ServiceProcess;

std::string saveRequest(const std::string& subject) {
    const std::string body = brask_test::pack(
        2, {{'U', "alice"},
            {'r', "bob@example.net"},
            {'t', subject},
            {'e', "Subject: " + subject + "\r\n\r\n" + std::string(2048, 'x') + "\r\n"}});
    return apitest::request("POST", "/quarantine/api/v1/emails",
                            {"Authorization: Bearer " + std::string(apitest::kFilterToken),
                             "Content-Type: application/octet-stream"},
                            body);
}

// Subjects of the indexed e-mails by id, and the integrity check's answer.
struct Index {
    std::map<std::string, std::string> subjectByID;
    std::string integrity;
};

Index readIndex(const std::string& dbPath) {
    Index out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "open " << dbPath;
        sqlite3_close(db);
        return out;
    }
    auto each = [&](const char* q, auto&& fn) {
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, q, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        while (sqlite3_step(st) == SQLITE_ROW) fn(st);
        sqlite3_finalize(st);
    };
    each("SELECT email_id, subject FROM eh", [&](sqlite3_stmt* st) {
        out.subjectByID[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
            reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    });
    each("PRAGMA integrity_check", [&](sqlite3_stmt* st) {
        out.integrity += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    });
    sqlite3_close(db);
    return out;
}

// Message files of the store: <root>/ab/cd/<id>.
std::set<std::string> storedFiles(const std::string& root) {
    std::set<std::string> ids;
    for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        std::string name = e.path().filename().string();
        if (vq::models::repo::email::IsUUIDText(name)) ids.insert(name);
    }
    return ids;
}

TEST(SaveCrash, KillDuringAStreamOfSavesLosesNothingAndLeavesNoOrphans) {
    constexpr int kRounds = 50;
    constexpr int kClients = 4;
    vqtest::ScratchDir dir;
    ServiceConfig cfg{dir.path()};
    cfg.logLevel = "error";

    std::mutex mu;
    std::set<std::string> acknowledged;
    int answered = 0;
    for (int round = 0; round < kRounds; ++round) {
        ServiceProcess svc(cfg);
        ASSERT_TRUE(svc.ok()) << "round " << round;
        std::atomic<int> acks{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c)
            clients.emplace_back([&, c] {
                Conn conn(apitest::dialUnix(cfg.Socket()));
                for (int n = 0;; ++n) {
                    std::string subject = "r" + std::to_string(round) + "-c" + std::to_string(c) + "-" + std::to_string(n);
                    if (!conn.send(saveRequest(subject))) return;
                    auto r = conn.read();
                    if (r.status == 0) return;  // killed meanwhile: no answer, no promise
                    if (r.status != 201) {
                        ADD_FAILURE() << subject << " answered " << r.status;
                        return;
                    }
                    std::lock_guard lk(mu);
                    acknowledged.insert(subject);
                    ++acks;
                }
            });
        // Each round kills at another point of the stream: after a few answers, then a little
        // later still, so that saves are caught while spooling, filing, committing and answering.
        const int after = 1 + round % 6;
        const auto extra = std::chrono::microseconds(round * 97 % 2500);
        while (acks.load() < after) std::this_thread::yield();
        for (auto until = std::chrono::steady_clock::now() + extra; std::chrono::steady_clock::now() < until;)
            std::this_thread::yield();
        svc.proc().Signal(SIGKILL);
        svc.proc().Wait();
        for (auto& t : clients) t.join();
        answered += acks.load();
    }

    // One more start clears what the last kill left; then a clean stop.
    {
        ServiceProcess svc(cfg);
        ASSERT_TRUE(svc.ok());
        svc.proc().Signal(SIGTERM);
        EXPECT_EQ(svc.proc().Wait().status, 0);
    }

    const std::string root = dir.path() + "/storage";
    Index index = readIndex(root + "/quarantine.db");
    EXPECT_EQ(index.integrity, "ok");
    std::set<std::string> subjects;
    for (const auto& [id, subject] : index.subjectByID) subjects.insert(subject);

    int lost = 0;
    for (const auto& s : acknowledged) lost += !subjects.contains(s);
    std::set<std::string> files = storedFiles(root);
    int rowsWithoutFile = 0, filesWithoutRows = 0;
    for (const auto& [id, subject] : index.subjectByID) rowsWithoutFile += !files.contains(id);
    for (const auto& id : files) filesWithoutRows += !index.subjectByID.contains(id);

    EXPECT_GT(answered, kRounds);
    EXPECT_EQ(lost, 0) << "of " << acknowledged.size() << " acknowledged";
    EXPECT_EQ(rowsWithoutFile, 0);
    EXPECT_EQ(filesWithoutRows, 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() + "/spool"));
    RecordProperty("acknowledged", static_cast<int>(acknowledged.size()));
    RecordProperty("indexed", static_cast<int>(index.subjectByID.size()));
}

}  // namespace
