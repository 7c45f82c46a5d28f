/*
 * Checks the start of the local day, timestamp formatting and process uptime. The results depend
 * on the process-wide TZ setting, so each zone case first installs its zone through a guard, which
 * puts the old one back when the case ends. Expected instants are built in UTC and do not depend
 * on the zone under test.
 */
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "helpers/timeutil.h"

using namespace vq;
using namespace std::chrono;

namespace {

// Changes the environment of the whole process, so it must outlive the calls under test and must
// not overlap with threads that read local time.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* tz) {
        // The value is copied because the setenv below may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ZoneGuard() {
        if (old_) ::setenv("TZ", old_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was not set; the destructor then unsets it, since an empty TZ is not the same
    // as none.
    std::optional<std::string> old_;
};

core::SysTime utc(int y, unsigned mo, unsigned d, int h, int mi) {
    return sys_days(year{y} / mo / d) + hours(h) + minutes(mi);
}

int64_t unixSeconds(core::SysTime t) { return duration_cast<seconds>(t.time_since_epoch()).count(); }

}  // namespace

TEST(StartOfTheDay, LocalMidnight) {
    struct Case {
        const char* tz;
        core::SysTime now;
        core::SysTime want;
    };
    // POSIX zone strings count west as positive, so JST-9 is UTC+9. In the last case the time is
    // 16:00 at UTC-4, yet midnight was 05:00 UTC; using the current offset would give 04:00.
    const Case cases[] = {
        {"UTC0", utc(2024, 3, 9, 15, 30), utc(2024, 3, 9, 0, 0)},
        // 00:30 in UTC+9 is 15:30 UTC of the day before, and so is its midnight.
        {"JST-9", utc(2024, 3, 9, 15, 30), utc(2024, 3, 9, 15, 0)},
        // 23:30 in UTC-5 is already the next day in UTC.
        {"EST5EDT,M3.2.0,M11.1.0", utc(2024, 1, 10, 4, 30), utc(2024, 1, 9, 5, 0)},
        // The day of the spring change: midnight was still at UTC-5.
        {"EST5EDT,M3.2.0,M11.1.0", utc(2024, 3, 10, 20, 0), utc(2024, 3, 10, 5, 0)},
    };
    for (const auto& c : cases) {
        ZoneGuard zone(c.tz);
        EXPECT_EQ(helpers::StartOfTheDayUnixTimestamp(c.now), unixSeconds(c.want)) << c.tz;
    }
    ZoneGuard zone("UTC0");
    int64_t today = helpers::StartOfTheDayUnixTimestamp();
    EXPECT_EQ(today % 86400, 0);
    // The clock is read again after today is computed, so a midnight passing in between can make
    // the difference exactly 86400.
    EXPECT_LE(unixSeconds(system_clock::now()) - today, 86400);
}

TEST(FormatTimestamp, FlooredFractionAndTheZoneAsTheLogAndReportsWriteThem) {
    struct Case {
        const char* tz;
        int64_t unixNanos;
        int digits;
        helpers::Zone zone;
        const char* want;
    } cases[] = {
        {"UTC0", 1711846800000000000, 6, helpers::Zone::UTC, "2024-03-31T01:00:00.000000Z"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1711846800123456789, 6, helpers::Zone::UTC, "2024-03-31T01:00:00.123456Z"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1711846800123456789, 3, helpers::Zone::Local, "2024-03-31T03:00:00.123+0200"},
        {"NST3:30NDT,M3.2.0,M11.1.0", 1704067200500000000, 3, helpers::Zone::Local, "2023-12-31T20:30:00.500-0330"},
        {"UTC0", 1704067200500000000, 3, helpers::Zone::Local, "2024-01-01T00:00:00.500Z"},
        {"UTC0", -1, 6, helpers::Zone::UTC, "1969-12-31T23:59:59.999999Z"},
    };
    // Digits are cut, not rounded: .123456789 gives .123456 at six digits. One nanosecond before
    // 1970 must floor to 23:59:59.999999, where cutting toward zero would give 1970.
    for (const auto& c : cases) {
        ZoneGuard zone(c.tz);
        core::SysTime t(duration_cast<core::SysTime::duration>(nanoseconds(c.unixNanos)));
        EXPECT_EQ(helpers::FormatTimestamp(t, c.digits, c.zone), c.want) << c.tz << " " << c.unixNanos;
    }
}

TEST(UpTime, GrowsFromProcessStart) {
    auto a = helpers::UpTime();
    auto b = helpers::UpTime();
    EXPECT_GT(a, nanoseconds::zero());
    // Two readings may fall on the same clock tick, so equality is allowed.
    EXPECT_GE(b, a);
}
