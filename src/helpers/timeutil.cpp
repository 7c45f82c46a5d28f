/*
 * Converts between time points and text or calendar parts. Stored times are UTC and are parsed by
 * fixed character positions, without the host's zone; day starts and timestamps go through
 * BreakDown, which can use the local zone. Up-time comes from a steady clock, so setting the wall
 * clock does not shift it.
 */
#include "helpers/timeutil.h"

#include <cctype>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace vq::helpers {

namespace {
// Taken while static objects are built, before main runs.
const auto processStart = std::chrono::steady_clock::now();
}  // namespace

int64_t StartOfTheDayUnixTimestamp(core::SysTime now) {
    // The day is the local one: at UTC+2, 2025-04-30 23:30 UTC is already 01:30 on 1 May, so the
    // result is 2025-04-30 22:00 UTC.
    std::tm tm = BreakDown(now, Zone::Local).tm;
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;  // midnight may lie on the other side of a daylight-saving change
    return static_cast<int64_t>(std::mktime(&tm));
}

int64_t StartOfTheDayUnixTimestamp() { return StartOfTheDayUnixTimestamp(std::chrono::system_clock::now()); }

core::Result<core::SysTime> ParseStoredDateTime(const std::string& text) {
    auto bad = [&] {
        return core::Fail(core::Error::New(fmt::format("parsing time {}: not a UTC time of the form YYYY-MM-DD HH:MM:SS",
                                           core::Quote(text))));
    };
    // Testing the length first keeps the fixed indexes here and below in range.
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || (text[10] != ' ' && text[10] != 'T') ||
        text[13] != ':' || text[16] != ':')
        return bad();
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return bad();
    size_t at = 19;
    // A fraction is passed over, not rounded: "12:00:00.999Z" gives 12:00:00.
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    }
    // Read for every hourly row of every verdict: no copies, the digits are checked above.
    const std::string_view zone = std::string_view(text).substr(at);
    if (!zone.empty() && zone != "Z" && zone != "+00:00") return bad();
    auto num = [&](size_t from, size_t n) {
        int v = 0;
        for (size_t i = from; i < from + n; ++i) v = v * 10 + (text[i] - '0');
        return v;
    };
    std::chrono::year_month_day ymd{std::chrono::year{num(0, 4)}, std::chrono::month{static_cast<unsigned>(num(5, 2))},
                                    std::chrono::day{static_cast<unsigned>(num(8, 2))}};
    const int h = num(11, 2), m = num(14, 2), s = num(17, 2);
    // ok() rejects days the month lacks, such as 2025-02-30. Second 60 is refused, so a leap
    // second does not parse.
    if (!ymd.ok() || h > 23 || m > 59 || s > 59) return bad();
    return core::SysTime{std::chrono::sys_days{ymd} + std::chrono::hours(h) + std::chrono::minutes(m) +
                         std::chrono::seconds(s)};
}

std::string FormatStoredDateTime(core::SysTime t) {
    // floor goes down for times before 1970 too, where a plain cast would round towards zero.
    return fmt::format("{:%Y-%m-%d %H:%M:%S}", std::chrono::floor<std::chrono::seconds>(t));
}

CalendarTime BreakDown(core::SysTime t, Zone zone) { return core::BreakDown(t, zone == Zone::UTC); }

std::string FormatTimestamp(core::SysTime t, int digits, Zone zone) {
    CalendarTime c = BreakDown(t, zone);
    int64_t fraction = digits == 6 ? c.nanos / 1000 : c.nanos / 1000000;
    std::string offset = "Z";
    if (long off = c.offsetSeconds; off != 0) {
        // The sign comes off first because quotient and remainder of a negative offset would both
        // be negative: -12600 gives a = 12600 and so "-0330".
        long a = off < 0 ? -off : off;
        offset = fmt::format("{}{:02}{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    }
    // The nested width takes digits and pads with zeros: 5 ms with 3 digits gives ".005".
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:0{}}{}", c.tm.tm_year + 1900, c.tm.tm_mon + 1,
                       c.tm.tm_mday, c.tm.tm_hour, c.tm.tm_min, c.tm.tm_sec, fraction, digits, offset);
}

std::chrono::nanoseconds UpTime() { return std::chrono::steady_clock::now() - processStart; }

}  // namespace vq::helpers
