// Many request threads deciding and counting for the same few senders at once, with the caches
// on and being emptied meanwhile: every sender keeps one row, every message its three so_stats
// rows. Meant to be run under ThreadSanitizer as well (-DVQ_TSAN=ON).
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <atomic>
#include <thread>
#include <vector>

#include "models/am/fixture.h"
#include "models/am/sender_object.h"

namespace vq::models::am {
namespace {

using testing::Bg;
using namespace constants;

class DecisionsStressTest : public testing::AMDBTest {};

TEST_F(DecisionsStressTest, ThreadsDecideAndCountForSharedSenders) {
    constexpr int kThreads = 8, kDecisions = 2000, kSenders = 50, kDomains = 25, kAccounts = 10;
    // A limit that the senders of three recipients pass, so marks are written too.
    SetServerLimits({LimitModeByRecipients, 0, 0, 0, 100});
    auto address = [](int s) { return fmt::format("s{}@d{}", s, s % kDomains); };
    auto domain = [](int s) { return fmt::format("d{}", s % kDomains); };
    auto account = [](int s) { return fmt::format("acct{}", s % kDomains % kAccounts); };

    std::array<std::atomic<int>, kSenders> perSender{};
    std::atomic<int> failures{0}, limited{0};
    std::atomic<bool> done{false};
    // The daily job and limit changes empty the caches while the decisions run.
    std::thread dropper([&] {
        while (!done) {
            aggregations_->Drop();
            cache_->dropAll();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kDecisions; ++i) {
                int s = (t * 7 + i * 13) % kSenders;
                // A second per decision keeps about an hour of messages in the last-hour window.
                clock_->Advance(std::chrono::seconds(1));
                auto se = NewSenderEmail(env_, address(s), domain(s), account(s), 1 + s % 3);
                // The rate plugin's window, and now and then the whole history as other plugins read it.
                auto got = se->RateLimited(Bg(), i % 50 == 0 ? PeriodAllTheTime : PeriodLastHour);
                if (!got) {
                    ADD_FAILURE() << got.error().Message();
                    ++failures;
                    continue;
                }
                if (got->RateLimited) ++limited;
                if (auto st = se->IncrementHamMessages(Bg()); !st) {
                    ADD_FAILURE() << st.error().Message();
                    ++failures;
                    continue;
                }
                ++perSender[s];
            }
        });
    for (auto& th : threads) th.join();
    done = true;
    dropper.join();

    ASSERT_EQ(failures, 0);
    EXPECT_GT(limited, 0);
    EXPECT_EQ(Int("SELECT count(*) FROM so_sender_emails"), kSenders);
    EXPECT_EQ(Int("SELECT count(*) FROM so_domains"), kDomains);
    EXPECT_EQ(Int("SELECT count(*) FROM so_accounts"), kAccounts);
    EXPECT_EQ(Int("SELECT count(*) FROM so_stats"), 3 * kThreads * kDecisions);
    std::array<int, kDomains> perDomain{};
    for (int s = 0; s < kSenders; ++s) {
        EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM so_stats JOIN so_sender_emails e ON e.id = so_id "
                                  "WHERE e.sender_email = '{}'",
                                  address(s))),
                  perSender[s].load())
            << address(s);
        perDomain[s % kDomains] += perSender[s];
    }
    for (int d = 0; d < kDomains; ++d)
        EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM so_stats JOIN so_domains d ON d.id = so_id "
                                  "WHERE d.domain_name = 'd{}'",
                                  d)),
                  perDomain[d])
            << d;
    EXPECT_EQ(Int("SELECT count(*) FROM so_stats JOIN so_accounts a ON a.id = so_id"), kThreads * kDecisions);
    // Every mark names a sender e-mail, the only object with a limit.
    EXPECT_EQ(Int("SELECT count(*) FROM so_rate_limited WHERE so_id NOT IN (SELECT id FROM so_sender_emails)"), 0);
}

}  // namespace
}  // namespace vq::models::am
