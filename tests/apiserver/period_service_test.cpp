// The built service across the turn of an hour and of a day of its own clock (its wall time moved
// for the test), with the aggregation in the API process and in a process of its own: a sender's
// whole history (what the "pbl" plugin reads) holds each stored count once just before the turn,
// just after it while the turn's fold has not run, and after the fold; and a first message of
// the finished day that commits after the midnight fold reaches its sender's daily row within
// seconds and counts once in the statistics view.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include <boost/json.hpp>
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
namespace json = boost::json;

std::string utcDay(system_clock::time_point t) {
    const year_month_day ymd{floor<days>(t)};
    return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}
int64_t unixSeconds(system_clock::time_point t) { return duration_cast<seconds>(t.time_since_epoch()).count(); }

// The service with its wall time shifted so that `turn` comes `before` after its start; the
// aggregation's first runs come 10 s after the start.
class ShiftedService {
public:
    ShiftedService(const vqtest::ScratchDir& dir, system_clock::time_point turn, seconds before, bool ownProcess,
                   const std::string& plugins) {
        shift_ = duration_cast<milliseconds>((turn - before) - system_clock::now());
        const std::map<std::string, std::optional<std::string>> shiftEnv = {
            {"TQ_WALL_CLOCK_SHIFT_MS", std::to_string(shift_.count())}};
        cfg_.dir = dir.path();
        cfg_.moreSections = "tessarin:\n  plugins: " + plugins + "\n";
        if (ownProcess) {
            auto env = shiftEnv;
            env["TQ_PROCESSES_TO_RUN"] = "aggregation";
            aggregation_.emplace(std::vector<std::string>{VQ_BINARY, "run", "--config", cfg_.Write()}, env);
        }
        auto env = shiftEnv;
        env["TQ_PROCESSES_TO_RUN"] = ownProcess ? "apiServer" : "apiServer,aggregation";
        api_.emplace(cfg_, env);
    }
    ~ShiftedService() {
        if (api_) api_->proc().Signal(SIGCONT);
        if (aggregation_) aggregation_->Signal(SIGTERM);
    }
    bool ok() { return api_->ok(); }
    apitest::ServiceProcess& api() { return *api_; }
    void Stop() {
        api_->proc().Signal(SIGTERM);
        EXPECT_EQ(api_->proc().Wait().status, 0);
        if (aggregation_) {
            aggregation_->Signal(SIGTERM);
            EXPECT_EQ(aggregation_->Wait().status, 0);
            aggregation_.reset();
        }
    }
    system_clock::time_point now() const { return system_clock::now() + shift_; }
    void sleepUntil(system_clock::time_point at) const { std::this_thread::sleep_until(at - shift_); }

    // The "pbl" results of a verdict of x@<account>.org, "type=share" in the answer's order.
    std::vector<std::string> pbl(const std::string& account) {
        const std::string address = "x@" + account + ".org";
        const std::string body = R"({"accounts":[{"name":")" + account + R"(","sender_info":[{"domain_name":")" +
                                 account + R"(.org","mail_from":")" + address + R"("}]}],"auth_name":")" + address +
                                 R"(","rcpt_count":1})";
        auto r = api_->Call("POST", "/tessarin", {"Authorization: Bearer " + std::string(apitest::kFilterToken),
                                                  "MTA-ID: 1a2b3c-0001"},
                            body);
        EXPECT_EQ(r.status, 200) << r.body;
        std::vector<std::string> out;
        if (r.status != 200) return out;
        const json::value answer = json::parse(r.body);
        for (const auto& o : answer.at("tessarin").as_array())
            for (const auto& h : o.at("hits").as_array())
                if (h.at("name").as_string() == "pbl")
                    out.push_back(fmt::format("{}={:.2f}", std::string_view(o.at("type").as_string()),
                                              h.at("result").to_number<double>()));
        return out;
    }

private:
    apitest::ServiceConfig cfg_;
    milliseconds shift_{0};
    std::optional<vqtest::Proc> aggregation_;
    std::optional<apitest::ServiceProcess> api_;
};

// A sender (x@<account>.org, its domain and account) stored before the service meets it.
void seedSender(vq::db::sql::DB& am, const std::string& account) {
    vq::db::testing::Exec(am, fmt::format("INSERT INTO so_accounts (id, account_name, limits) VALUES ('{0}', '{0}', -1)",
                                          account));
    vq::db::testing::Exec(am, fmt::format("INSERT INTO so_domains (id, account_id, domain_name, limits) "
                                          "VALUES ('{0}.org', '{0}', '{0}.org', -1)",
                                          account));
    vq::db::testing::Exec(am, fmt::format("INSERT INTO so_sender_emails (id, account_id, domain_id, sender_email, limits) "
                                          "VALUES ('x@{0}.org', '{0}', '{0}.org', 'x@{0}.org', -1)",
                                          account));
}
// count raw rows of each of the sender's objects at `at`.
void seedRaw(vq::db::sql::DB& am, const std::string& account, int64_t at, int count, bool spam) {
    for (const std::string& id : {"x@" + account + ".org", account + ".org", account})
        for (int i = 0; i < count; ++i)
            vq::db::testing::Exec(am, fmt::format("INSERT INTO so_stats (so_id, timestamp, ham_count, spam_count) "
                                                  "VALUES ('{}', {}, {}, {})",
                                                  id, at + i, spam ? 0 : 1, spam ? 1 : 0));
}
void seedDaily(vq::db::sql::DB& am, const std::string& account, const std::string& day, int ham) {
    for (const auto& [table, id] : {std::pair{"so_sender_emails_stat_daily", "x@" + account + ".org"},
                                    std::pair{"so_domains_stat_daily", account + ".org"},
                                    std::pair{"so_accounts_stat_daily", account}})
        vq::db::testing::Exec(am, fmt::format("INSERT INTO {} (id, day, ham_count_by_senders, ham_count_by_recipients) "
                                              "VALUES ('{}', '{}', {}, {})",
                                              table, id, day, ham, ham));
}

struct Turn {
    const char* name;
    bool day;  // the turn of a day (midnight), else of the hour 02:00
    bool ownProcess;
};

class PeriodServiceTest : public ::testing::TestWithParam<Turn> {};

// Every probe is a sender of its own with 20 quarantined messages and 5 sent ones stored before
// the turn, so that each verdict's share is 20 of 25 for its address, domain and account. For
// the hour 02:00, the quarantined ones are raw of hour 00 and the sent ones raw of hour 01 (the
// 02:00:01 fold takes hour 00); for midnight, the quarantined ones are in the finished day's
// hourly rows (the start-up fold takes them there) and the sent ones in an earlier daily row.
TEST_P(PeriodServiceTest, TheWholeHistoryHoldsEveryStoredCountAcrossTheTurnAndItsFold) {
    const Turn c = GetParam();
    vqtest::ScratchDir dir;
    const std::string root = dir.path() + "/storage";
    // Two days ahead, so that no row of the host's own day is among the counts.
    const auto midnight = floor<days>(system_clock::now()) + days(2);
    const auto turn = c.day ? midnight : midnight + 2h;
    const std::vector<std::pair<std::string, milliseconds>> probes = {
        {"before", -600ms}, {"turned", 150ms}, {"turnedlater", 500ms}, {"folded", 4000ms}};
    {
        vq::db::testing::Service db;
        ASSERT_TRUE(db.Init(root));
        auto& am = *db.AMDB();
        for (const auto& [account, _] : probes) {
            seedSender(am, account);
            if (c.day) {
                seedRaw(am, account, unixSeconds(turn - 2h - 30min), 20, true);
                seedDaily(am, account, utcDay(turn - days(2)), 5);
            } else {
                seedRaw(am, account, unixSeconds(turn - 90min), 20, true);
                seedRaw(am, account, unixSeconds(turn - 30min), 5, false);
            }
        }
    }
    ShiftedService service(dir, turn, 15s, c.ownProcess, "[pbl, spbl]");
    ASSERT_TRUE(service.ok()) << vqtest::ReadFile(dir.path() + "/service.log");
    ASSERT_LT(service.now(), turn - 1s) << "the service started too slowly";
    const std::vector<std::string> want = {"sender_email=0.80", "account=0.80", "domain=0.80"};
    for (const auto& [account, offset] : probes) {
        service.sleepUntil(turn + offset);
        EXPECT_EQ(service.pbl(account), want) << account << " at the turn " << offset.count() << " ms";
    }
    service.Stop();
}

// A sender known from an earlier day sends its first message of the day just before midnight;
// its count is held back until after the midnight fold (another writer holds the database while
// it is answered, and with the aggregation in its own process the API process is stopped until
// the fold has run). Seconds after midnight the finished day's daily rows hold it, no hourly row
// of that day is left, and the view since the day before counts it once.
class LateMessageServiceTest : public ::testing::TestWithParam<bool> {};

TEST_P(LateMessageServiceTest, ALateFirstMessageOfTheDayReachesItsDailyRowAndCountsOnce) {
    const Turn c{"", true, GetParam()};
    vqtest::ScratchDir dir;
    const std::string root = dir.path() + "/storage";
    const auto midnight = floor<days>(system_clock::now()) + days(2);
    {
        vq::db::testing::Service db;
        ASSERT_TRUE(db.Init(root));
        seedSender(*db.AMDB(), "late");
        seedDaily(*db.AMDB(), "late", utcDay(midnight - days(3)), 4);
    }
    ShiftedService service(dir, midnight, 15s, c.ownProcess, "[pbl]");
    ASSERT_TRUE(service.ok()) << vqtest::ReadFile(dir.path() + "/service.log");
    ASSERT_LT(service.now(), midnight - 2s) << "the service started too slowly";
    service.sleepUntil(midnight - 1200ms);
    {
        vqtest::HeldWriteLock held(root + "/am.db");
        service.sleepUntil(midnight - 700ms);
        EXPECT_EQ(service.pbl("late"), std::vector<std::string>{});
        if (c.ownProcess) service.api().proc().Signal(SIGSTOP);
        service.sleepUntil(midnight - 200ms);
    }
    if (c.ownProcess) {
        // The midnight run (00:00:01) has folded the day without this count.
        service.sleepUntil(midnight + 4s);
        service.api().proc().Signal(SIGCONT);
    }
    service.sleepUntil(midnight + 15s);

    auto rd = vq::db::sql::DB::Open("file:" + root + "/am.db?mode=ro");
    ASSERT_TRUE(rd);
    const std::string day = utcDay(midnight - days(1));
    for (const auto& [table, id] : {std::pair{"so_sender_emails_stat_daily", "x@late.org"},
                                    std::pair{"so_domains_stat_daily", "late.org"},
                                    std::pair{"so_accounts_stat_daily", "late"}})
        EXPECT_EQ(vq::db::testing::Text(**rd, fmt::format("SELECT COALESCE(GROUP_CONCAT(ham_count_by_senders), 'none') "
                                                          "FROM {} WHERE id = '{}' AND day = '{}'",
                                                          table, id, day)),
                  "1")
            << table;
    for (const char* table : {"so_sender_emails_stat_hourly", "so_domains_stat_hourly", "so_accounts_stat_hourly"})
        EXPECT_EQ(vq::db::testing::Int(**rd, fmt::format("SELECT COUNT(*) FROM {} WHERE date(datetime) = '{}'", table, day)), 0)
            << table;
    (void)(*rd)->Close();

    auto r = service.api().Call("GET", fmt::format("/so/stats?since={}", unixSeconds(midnight - days(1))));
    ASSERT_EQ(r.status, 200) << r.body;
    const json::array page = json::parse(r.body).as_array();
    ASSERT_EQ(page.size(), 1u) << r.body;
    EXPECT_EQ(page[0].at("messages").as_int64(), 1) << r.body;
    const auto& domain = page[0].at("domains").as_array().at(0);
    EXPECT_EQ(domain.at("messages").as_int64(), 1) << r.body;
    EXPECT_EQ(domain.at("sender_emails").as_array().at(0).at("messages").as_int64(), 1) << r.body;
    service.Stop();
}

INSTANTIATE_TEST_SUITE_P(Layouts, PeriodServiceTest,
                         ::testing::Values(Turn{"HourInTheAPIProcess", false, false},
                                           Turn{"HourInItsOwnProcess", false, true},
                                           Turn{"MidnightInTheAPIProcess", true, false},
                                           Turn{"MidnightInItsOwnProcess", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Aggregation, LateMessageServiceTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InItsOwnProcess" : "InTheAPIProcess"; });

}  // namespace
