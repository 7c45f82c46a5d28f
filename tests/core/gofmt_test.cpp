// The expected texts are what Go's strconv.Quote, time.Duration.String, time.ParseDuration
// and time.Time's formatting produce for the same input: peers and stored texts rely on them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "core/gofmt.h"
#include "core/test_tz.h"

using namespace vq::core;
using std::chrono::nanoseconds;

TEST(Quote, MatchesGoQuote) {
    struct Case {
        // The input is a std::string because one case starts with a zero byte: it passes the
        // length 10 explicitly, where a plain C string would end before its first character.
        std::string in, want;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
        {std::string("\x00\x07\x08\x0c\n\r\t\x0b\x1b\x7f", 10), R"("\x00\a\b\f\n\r\t\v\x1b\x7f")"},
        {"héllo 日本語 😀", R"("héllo 日本語 😀")"},
        // Spaces other than U+0020 and format characters are not printable.
        {"\u00a0\u00ad\u200b\u2028\ufeff", R"("\u00a0\u00ad\u200b\u2028\ufeff")"},
        {"\u0085\ue000", R"("\u0085\ue000")"},
        {"\U000e0001\U0010ffff", R"("\U000e0001\U0010ffff")"},
        // Invalid UTF-8: each bad byte on its own, the rest kept.
        {"\xff", R"("\xff")"},
        {"a\x80" "b", R"("a\x80b")"},
        {"\xc0\x80", R"("\xc0\x80")"},          // overlong
        {"\xe2\x82", R"("\xe2\x82")"},          // truncated
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
        {"\ufffd", "\"\ufffd\""},                // a real U+FFFD is printable
    };
    // The failure message shows want, since the input itself may hold control characters or broken
    // UTF-8.
    for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(ListV, BlankSeparatedInBrackets) {
    EXPECT_EQ(ListV({}), "[]");
    EXPECT_EQ(ListV({"a"}), "[a]");
    // Elements are not quoted, so "b c" looks like two of them, and the empty last element still
    // gets its separator, which leaves the blank before the bracket.
    EXPECT_EQ(ListV({"a", "b c", ""}), "[a b c ]");
}

TEST(FormatDuration, MatchesGoDurationString) {
    struct Case {
        int64_t ns;
        const char* want;
    };
    // Hours are the largest unit: 90061001002003 ns is 90061 s and 1002003 ns, which gives 25h,
    // then 1m, then 1.001002003s. Below one second the unit drops to ms, µs or ns. INT64_MIN has
    // no positive counterpart in 64 bits, so its magnitude cannot be had by plain negation; its
    // text ends in 808 where that of INT64_MAX ends in 807.
    const Case cases[] = {
        {0, "0s"},
        {1, "1ns"},
        {-1, "-1ns"},
        {999, "999ns"},
        {1500, "1.5µs"},
        {-1500, "-1.5µs"},
        {1000000, "1ms"},
        {350000000, "350ms"},
        {1500000000, "1.5s"},
        {60000000000, "1m0s"},
        {3600000000000, "1h0m0s"},
        {5400000000000, "1h30m0s"},
        {-5400000000000, "-1h30m0s"},
        {90061001002003, "25h1m1.001002003s"},
        {INT64_MAX, "2562047h47m16.854775807s"},
        {INT64_MIN, "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

TEST(ParseDuration, MatchesGoParseDuration) {
    struct Case {
        std::string in;
        int64_t ns;
    };
    // Digits may be absent on one side of the point, as in ".5s" and "5.s", and a bare zero needs
    // no unit. Parts are summed: 3h2m1s is 10800 + 120 + 1 = 10921 s. A fraction finer than a
    // nanosecond is cut off, so 1.0000000001ms stays at 1000000.
    const Case ok[] = {
        {"0", 0},
        {"+0", 0},
        {"-0", 0},
        {"0s", 0},
        {"1ns", 1},
        {"1us", 1000},
        {"1µs", 1000},  // micro sign
        {"1μs", 1000},  // Greek mu
        {"1ms", 1000000},
        {"1.5h", 5400000000000},
        {".5s", 500000000},
        {"5.s", 5000000000},
        {"1h30m", 5400000000000},
        {"+5s", 5000000000},
        {"-1.5m", -90000000000},
        {"3h2m1s", 10921000000000},
        {"1.0000000001ms", 1000000},
        {"0.1234567890123456789012s", 123456789},  // digits past the precision are dropped
        {"9223372036854775807ns", INT64_MAX},
        {"-9223372036854775808ns", INT64_MIN},
        {"2562047h47m16.854775807s", INT64_MAX},
    };
    for (const auto& c : ok) {
        auto r = ParseDuration(c.in);
        // The value may be read only after this check. ASSERT leaves the test at the first input
        // that fails to parse.
        ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
        EXPECT_EQ(r->count(), c.ns) << c.in;
    }

    struct Bad {
        std::string in, err;
    };
    // A point without digits on both sides is no number, one sign is the limit, and units are
    // case-sensitive. In "1.2.3s" nothing stands between 1.2 and the second point, hence the
    // missing unit. Overflow is caught for a number too large by itself and for one that gets too
    // large through its unit, as with 2562048h; the magnitude 9223372036854775808 fits only with a
    // minus sign.
    const Bad bad[] = {
        {"", R"(time: invalid duration "")"},
        {"10", R"(time: missing unit in duration "10")"},
        {"1x", R"(time: unknown unit "x" in duration "1x")"},
        {"h", R"(time: invalid duration "h")"},
        {".s", R"(time: invalid duration ".s")"},
        {"-.s", R"(time: invalid duration "-.s")"},
        {"--1s", R"(time: invalid duration "--1s")"},
        {"1.2.3s", R"(time: missing unit in duration "1.2.3s")"},
        {"1S", R"(time: unknown unit "S" in duration "1S")"},
        {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
        {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
        {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
        {"2562048h", R"(time: invalid duration "2562048h")"},
        {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
        // This parser quotes every byte outside printable ASCII as \xNN, unlike Quote.
        {"1µx", R"(time: unknown unit "\xc2\xb5x" in duration "1\xc2\xb5x")"},
        {"1\n", R"(time: unknown unit "\x0a" in duration "1\x0a")"},
        {R"("1"s)", R"(time: invalid duration "\"1\"s")"},
    };
    for (const auto& c : bad) {
        auto r = ParseDuration(c.in);
        ASSERT_FALSE(r) << c.in << " gave " << r->count();
        EXPECT_EQ(r.error().Message(), c.err);
    }
}

TEST(ParseDuration, ReadsBackWhatFormatDurationWrites) {
    // Both ends of the range are included: INT64_MIN reads back only if the parser admits a
    // negative magnitude one above INT64_MAX.
    for (int64_t ns : {int64_t{1}, int64_t{1500}, int64_t{350000000}, int64_t{90061001002003}, INT64_MAX, INT64_MIN,
                       int64_t{-5400000000000}}) {
        auto r = ParseDuration(FormatDuration(nanoseconds(ns)));
        ASSERT_TRUE(r) << ns;
        EXPECT_EQ(r->count(), ns);
    }
}

TEST(TimeText, GoStringAndRFC3339InLocalZoneAndUTC) {
    struct Case {
        const char* tz;
        int64_t unixNanos;
        const char* goLocal;
        const char* rfcLocal;
        const char* goUTC;
        const char* rfcUTC;
    };
    // GoTimeString writes the fraction without trailing zeros and leaves it out when it is zero,
    // while RFC3339 cuts it off without rounding: 01:59:59.999 stays 01:59:59. One nanosecond
    // before 1970 must land in the last second of 1969, so negative counts round towards the
    // earlier second. At the change to summer time the Berlin clock goes from 01:59:59.999
    // straight to 03:00:00, and the zone name and offset change with it.
    const Case cases[] = {
        // The last millisecond before Berlin moves to summer time, and the first moment after.
        {"Europe/Berlin", 1711846799999000000, "2024-03-31 01:59:59.999 +0100 CET", "2024-03-31T01:59:59+01:00",
         "2024-03-31 00:59:59.999 +0000 UTC", "2024-03-31T00:59:59Z"},
        {"Europe/Berlin", 1711846800000000000, "2024-03-31 03:00:00 +0200 CEST", "2024-03-31T03:00:00+02:00",
         "2024-03-31 01:00:00 +0000 UTC", "2024-03-31T01:00:00Z"},
        {"Europe/Berlin", 1704067200123456789, "2024-01-01 01:00:00.123456789 +0100 CET",
         "2024-01-01T01:00:00+01:00", "2024-01-01 00:00:00.123456789 +0000 UTC", "2024-01-01T00:00:00Z"},
        {"Europe/Berlin", -1, "1970-01-01 00:59:59.999999999 +0100 CET", "1970-01-01T00:59:59+01:00",
         "1969-12-31 23:59:59.999999999 +0000 UTC", "1969-12-31T23:59:59Z"},
        {"America/St_Johns", 1704067200500000000, "2023-12-31 20:30:00.5 -0330 NST", "2023-12-31T20:30:00-03:30",
         "2024-01-01 00:00:00.5 +0000 UTC", "2024-01-01T00:00:00Z"},
        {"UTC", 1711846800000000000, "2024-03-31 01:00:00 +0000 UTC", "2024-03-31T01:00:00Z",
         "2024-03-31 01:00:00 +0000 UTC", "2024-03-31T01:00:00Z"},
    };
    for (const auto& c : cases) {
        // Built inside the loop, so the previous zone is back before the next case sets its own.
        ScopedTZ tz(c.tz);
        // GTEST_SKIP returns from the whole test, not just from this round of the loop.
        if (!tz.Available()) GTEST_SKIP() << "no zone data for " << c.tz;
        // The cast compiles whatever tick SysTime has, but the texts with nine decimals need
        // nanosecond ticks.
        SysTime t{std::chrono::duration_cast<SysTime::duration>(nanoseconds(c.unixNanos))};
        EXPECT_EQ(GoTimeString(t), c.goLocal) << c.tz;
        EXPECT_EQ(RFC3339(t), c.rfcLocal) << c.tz;
        EXPECT_EQ(GoTimeString(t, true), c.goUTC) << c.tz;
        EXPECT_EQ(RFC3339(t, true), c.rfcUTC) << c.tz;
    }
}
