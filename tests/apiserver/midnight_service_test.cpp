// The built service across a midnight of its own clock (its wall time moved for the test): the
// aggregation's first run begins before midnight and, held by another writer of the activity
// database, ends after the midnight run's second; the day before must still be whole in its
// daily rows seconds after midnight, with the aggregation in the API process and in its own.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "apiserver/support.h"
#include "db/db.h"
#include "db/dbutil.h"
#include "db/sql/db.h"
#include "support/held_write_lock.h"
#include "support/proc.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

class MidnightServiceTest : public ::testing::TestWithParam<bool> {
protected:
    // The service's wall time for this process's `real`.
    system_clock::time_point shifted(system_clock::time_point real) const { return real + shift_; }
    void sleepUntilShifted(system_clock::time_point at) const { std::this_thread::sleep_until(at - shift_); }
    system_clock::time_point shiftedNow() const { return shifted(system_clock::now()); }

    milliseconds shift_{0};
};

TEST_P(MidnightServiceTest, TheFinishedDayIsWholeInItsDailyRowsSecondsAfterMidnight) {
    const bool ownProcess = GetParam();
    vqtest::ScratchDir dir;
    const std::string root = dir.path() + "/storage";
    {
        vq::db::testing::Service db;
        ASSERT_TRUE(db.Init(root));
    }
    // Two days ahead, so that no row of the host's own day is among the counts.
    const auto midnight = floor<days>(system_clock::now()) + days(2);
    // Each job runs first 10 s after the start, here 3 s before midnight.
    shift_ = duration_cast<milliseconds>((midnight - 13s) - system_clock::now());
    const std::map<std::string, std::optional<std::string>> shiftEnv = {
        {"TQ_WALL_CLOCK_SHIFT_MS", std::to_string(shift_.count())}};

    apitest::ServiceConfig cfg;
    cfg.dir = dir.path();
    std::optional<vqtest::Proc> aggregation;
    if (ownProcess) {
        auto env = shiftEnv;
        env["TQ_PROCESSES_TO_RUN"] = "aggregation";
        aggregation.emplace(std::vector<std::string>{VQ_BINARY, "run", "--config", cfg.Write()}, env);
    }
    auto env = shiftEnv;
    env["TQ_PROCESSES_TO_RUN"] = ownProcess ? "apiServer" : "apiServer,aggregation";
    apitest::ServiceProcess service(cfg, env);
    ASSERT_TRUE(service.ok()) << vqtest::ReadFile(dir.path() + "/service.log");

    // Senders answered before midnight, the later ones while another writer holds the database
    // (their counts wait in the API process's queue) and the aggregation's first runs wait for it.
    std::map<std::string, int64_t> answered, all;  // sender address to recipients, before midnight and in all
    auto verdict = [&](int sender, int rcpt) {
        const std::string address = fmt::format("s{}@acme{}.test", sender, sender % 3);
        const std::string body = fmt::format(
            R"({{"accounts":[{{"name":"acme{0}","sender_info":[{{"domain_name":"acme{0}.test","mail_from":"{1}"}}]}}],)"
            R"("auth_name":"{1}","rcpt_count":{2}}})",
            sender % 3, address, rcpt);
        auto r = service.Call("POST", "/tessarin", {"Authorization: Bearer " + std::string(apitest::kFilterToken),
                                                    "MTA-ID: 1a2b3c-0001"},
                              body);
        EXPECT_EQ(r.status, 200) << r.body;
        if (r.status != 200) return;
        all[address] += rcpt;
        if (shiftedNow() < midnight) answered[address] += rcpt;
    };
    constexpr int kSenders = 12;
    for (int s = 0; s < kSenders; ++s) verdict(s, 1 + s % 4);
    ASSERT_LT(shiftedNow(), midnight - 3500ms) << "the service started too slowly for the held write";
    sleepUntilShifted(midnight - 3500ms);
    {
        vqtest::HeldWriteLock held(root + "/am.db");
        for (int round = 0; shiftedNow() < midnight - 300ms; ++round) {
            for (int s = 0; s < kSenders; ++s) verdict(s, 1 + (s + round) % 5);
            std::this_thread::sleep_for(200ms);
        }
        // The first runs began before midnight and end now, after the midnight run's second.
        sleepUntilShifted(midnight + 1500ms);
    }
    sleepUntilShifted(midnight + 15s);

    auto rd = vq::db::sql::DB::Open("file:" + root + "/am.db?mode=ro");
    ASSERT_TRUE(rd);
    const year_month_day ymd{floor<days>(midnight - days(1))};
    const std::string day = fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()),
                                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    ASSERT_EQ(answered.size(), static_cast<size_t>(kSenders));
    for (const auto& [address, recipients] : answered) {
        const int64_t daily = vq::db::testing::Int(
            **rd, fmt::format("SELECT COALESCE(SUM(d.ham_count_by_recipients), 0) FROM so_sender_emails_stat_daily d "
                              "JOIN so_sender_emails e ON e.id = d.id WHERE e.sender_email = '{}' AND d.day = '{}'",
                              address, day));
        // A verdict begun just before midnight may be answered after it, stamped on the old day.
        EXPECT_GE(daily, recipients) << address;
        EXPECT_LE(daily, all[address]) << address;
    }
    (void)(*rd)->Close();

    service.proc().Signal(SIGTERM);
    EXPECT_EQ(service.proc().Wait().status, 0);
    if (aggregation) {
        aggregation->Signal(SIGTERM);
        EXPECT_EQ(aggregation->Wait().status, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Aggregation, MidnightServiceTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InItsOwnProcess" : "InTheAPIProcess"; });

}  // namespace
