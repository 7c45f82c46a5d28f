// The built service's aggregation process over an activity-monitor database that an older build
// filled: its first run of the daily job, at start-up, folds yesterday for every object.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "apiserver/support.h"
#include "db/db.h"
#include "db/dbutil.h"

using namespace std::chrono_literals;

namespace {

// One hourly row and one raw row of a count no real traffic reaches (an older build took any
// recipient count) stop neither their own object's midnight pass nor any other's.
TEST(AggregationService, HugeCountsAnOlderBuildStoredStopNoObjectsDailyFold) {
    vqtest::ScratchDir dir;
    const std::string root = dir.path() + "/storage";
    vq::db::testing::Service db;
    ASSERT_TRUE(db.Init(root));
    auto& am = *db.AMDB();
    const std::string kMax = std::to_string(std::numeric_limits<int64_t>::max());
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const int64_t yesterday = now - now % 86400 - 86400;
    const std::string day = vq::db::testing::Text(am, fmt::format("SELECT date({}, 'unixepoch')", yesterday));
    vq::db::testing::Exec(am, "INSERT INTO so_accounts (id, account_name) VALUES ('a1', 'huge'), ('a2', 'plain')");
    vq::db::testing::Exec(am, fmt::format("INSERT INTO so_accounts_stat_hourly (id, datetime, ham_count_by_senders, "
                                          "ham_count_by_recipients) VALUES ('a1', '{0} 08:00:00', 1, {1}), "
                                          "('a2', '{0} 09:00:00', 1, 5)",
                                          day, kMax));
    vq::db::testing::Exec(am, fmt::format("INSERT INTO so_stats (so_id, timestamp, ham_count) VALUES ('a1', {0}, {1}), "
                                          "('a1', {2}, 3), ('a2', {2}, 2)",
                                          yesterday + 10 * 3600, kMax, yesterday + 10 * 3600 + 60));

    apitest::ServiceConfig cfg;
    cfg.dir = dir.path();
    cfg.logLevel = "debug";
    vqtest::Proc aggregation({VQ_BINARY, "run", "--config", cfg.Write()}, {{"TQ_PROCESSES_TO_RUN", "aggregation"}});
    // Both jobs run at start-up, one after the other on the write connection: a stop before the
    // second has finished would cut it short, which its log reports as an error of its own.
    auto ran = [&](const std::string& job) {
        std::istringstream log(vqtest::ReadFile(dir.path() + "/service.log"));
        for (std::string line; std::getline(log, line);)
            if (line.find("\"" + job + "\"") != std::string::npos &&
                (line.find("next run scheduled") != std::string::npos || line.find("finished with error") != std::string::npos))
                return true;
        return false;
    };
    ASSERT_TRUE(vqtest::WaitUntil([&] { return ran("dailyAggregation") && ran("hourlyAggregation"); }, 40s))
        << vqtest::ReadFile(dir.path() + "/service.log");
    aggregation.Signal(SIGTERM);
    EXPECT_EQ(aggregation.Wait().status, 0);

    const std::string log = vqtest::ReadFile(dir.path() + "/service.log");
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("finished with error")));
    EXPECT_EQ(vq::db::testing::Column(am, "SELECT id || ' ' || day || ' ' || ham_count_by_senders || '/' || "
                                          "ham_count_by_recipients FROM so_accounts_stat_daily ORDER BY id"),
              (std::vector<std::string>{"a1 " + day + " 3/" + kMax, "a2 " + day + " 2/7"}));
}

}  // namespace
