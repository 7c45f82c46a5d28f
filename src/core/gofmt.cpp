/*
 * Writes strings, lists, durations and times as text and parses durations back. Both duration
 * functions work on an unsigned magnitude with the sign held apart, because the most negative
 * int64 has no positive counterpart. Both time texts start from BreakDown and share offsetText, so
 * they agree on the calendar parts and the offset.
 */
#include "core/gofmt.h"

#include "core/unicode_print.h"

#include <fmt/format.h>

#include "core/utf8.h"

#include <cmath>
#include <cstdint>
#include <ctime>

namespace vq::core {

namespace {

}  // namespace

std::string Quote(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        size_t n = DecodeRune(s, i, cp);
        // Zero marks a byte that does not decode; stepping over just that byte lets decoding
        // resume at the next one.
        if (n == 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        // Tested before IsPrint, so that these two are escaped whatever it says.
        if (cp == '"' || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (IsPrint(cp)) {
            out.append(s.substr(i, n));
        } else {
            switch (cp) {
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\v': out += "\\v"; break;
                default:
                    if (cp < 0x20 || cp == 0x7F) {
                        out += "\\x";
                        out += hex[cp >> 4];
                        out += hex[cp & 0xF];
                    } else if (cp < 0x10000) {
                        out += fmt::format("\\u{:04x}", cp);
                    } else {
                        out += fmt::format("\\U{:08x}", cp);
                    }
            }
        }
        i += n;
    }
    out += '"';
    return out;
}

// Items go in unquoted, so one that contains a blank looks like two; an empty list gives "[]".
std::string ListV(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ' ';
        out += items[i];
    }
    out += ']';
    return out;
}

namespace {
// Writes v / 10^prec with its fraction trimmed of trailing zeros, like Go's fmtFrac+fmtInt.
std::string fracText(uint64_t v, int prec) {
    std::string frac;
    bool print = false;
    // Digits come off lowest first and are kept from the first nonzero one on, so inner zeros
    // survive. With v = 1050 and prec = 3 the 0 is dropped, then 5 and 0 give "05", and the 1 left
    // in v makes "1.05".
    for (int i = 0; i < prec; ++i) {
        int digit = static_cast<int>(v % 10);
        print = print || digit != 0;
        if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
        v /= 10;
    }
    std::string out = std::to_string(v);
    if (print) out += "." + frac;
    return out;
}
}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
    int64_t ns = d.count();
    if (ns == 0) return "0s";
    bool neg = ns < 0;
    // Adding 1 before negating keeps the most negative value from overflowing: -5 becomes 4, then
    // 5.
    uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
    std::string out;
    if (u < 1000000000ULL) {
        if (u < 1000ULL) out = std::to_string(u) + "ns";
        else if (u < 1000000ULL) out = fracText(u, 3) + "µs";
        else out = fracText(u, 6) + "ms";
    } else {
        // Built from the right: 3723.5 s leaves 3.5 s and 62 minutes, so the text grows from
        // "3.5s" to "2m3.5s" to "1h2m3.5s". Zero parts below a larger one stay, as in "1h0m0s".
        uint64_t secsNs = u % 60000000000ULL;  // seconds part with fraction, in ns
        uint64_t mins = u / 60000000000ULL;
        out = fracText(secsNs, 9) + "s";
        if (mins > 0) {
            uint64_t h = mins / 60;
            mins %= 60;
            out = std::to_string(mins) + "m" + out;
            if (h > 0) out = std::to_string(h) + "h" + out;
        }
    }
    return neg ? "-" + out : out;
}

namespace {
// The duration parser's own quoting: every byte outside printable ASCII becomes \xNN, so its
// error texts differ from Quote for control characters and non-ASCII text.
std::string durationQuote(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : s) {
        // Where char is signed, bytes from 0x80 up would be negative, failing the range test and
        // indexing hex out of bounds.
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80 || c < 0x20) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            if (c == '"' || c == '\\') out += '\\';
            out += ch;
        }
    }
    out += '"';
    return out;
}
}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
    auto invalid = [&] { return Fail("time: invalid duration " + durationQuote(orig)); };
    std::string_view s = orig;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // Checked after the sign, so "-0" and "+0" pass too; "00" goes on and fails for its missing
    // unit.
    if (s == "0") return std::chrono::nanoseconds(0);
    if (s.empty()) return invalid();
    // Go keeps the total as uint64 and refuses anything past 1<<63.
    const uint64_t limit = 1ULL << 63;
    // Magnitude in nanoseconds. It may reach 1<<63, one past the largest int64, because a negative
    // duration can.
    uint64_t total = 0;
    while (!s.empty()) {
        if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
        uint64_t v = 0;
        size_t i = 0;
        bool pre = false, post = false, overflow = false;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Tested before multiplying, since the product could wrap around and look small again.
            if (v > (limit - 1) / 10) overflow = true;
            v = v * 10 + static_cast<uint64_t>(s[i] - '0');
            if (v > limit) overflow = true;
            ++i;
            pre = true;
        }
        if (overflow) return invalid();
        // The fraction is f / scale: ".25" gives f = 25 and scale = 100. Both stop growing
        // together once f is full, so the ratio holds.
        uint64_t f = 0;
        double scale = 1;
        if (i < s.size() && s[i] == '.') {
            ++i;
            bool fracFull = false;  // digits past the precision of f are read and dropped
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                if (!fracFull) {
                    uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
                    if (f > (limit - 1) / 10 || y > limit) {
                        fracFull = true;
                    } else {
                        f = y;
                        scale *= 10;
                    }
                }
                ++i;
                post = true;
            }
        }
        // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
        if (!pre && !post) return invalid();
        // The unit runs up to the next digit or point, which is how "1h30m" splits; a blank counts
        // as part of the unit and makes it unknown.
        size_t u = i;
        while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
        std::string_view unitText = s.substr(i, u - i);
        if (unitText.empty()) return Fail("time: missing unit in duration " + durationQuote(orig));
        // Nanoseconds per unit. The micro sign and the Greek letter mu look alike but are
        // different bytes, so both are listed.
        uint64_t unit;
        if (unitText == "ns") unit = 1;
        else if (unitText == "us" || unitText == "µs" || unitText == "μs") unit = 1000;
        else if (unitText == "ms") unit = 1000000;
        else if (unitText == "s") unit = 1000000000ULL;
        else if (unitText == "m") unit = 60000000000ULL;
        else if (unitText == "h") unit = 3600000000000ULL;
        else
            return Fail("time: unknown unit " + durationQuote(unitText) + " in duration " + durationQuote(orig));
        // Dividing the limit avoids overflow in the multiplication that follows.
        if (v > limit / unit) return invalid();
        v *= unit;
        if (f > 0) {
            // For "1.25s" this adds 25 * (1e9 / 100) = 250000000. The cast truncates, so "0.5ns"
            // adds nothing.
            v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
            if (v > limit) return invalid();
        }
        total += v;
        if (total > limit) return invalid();
        s.remove_prefix(u);
    }
    // Reaches the most negative int64 without overflow: 1<<63 less 1 fits, is negated, then
    // lowered by 1. For "-0s" the subtraction wraps, the cast gives -1, and the result is 0 again.
    if (neg) return std::chrono::nanoseconds(-static_cast<int64_t>(total - 1) - 1);
    if (total > limit - 1) return invalid();
    return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

namespace {
// The zone's name as Go prints it.
std::string zoneName(const CalendarTime& c, bool utc) { return utc ? "UTC" : (c.tm.tm_zone ? c.tm.tm_zone : ""); }
std::string offsetText(long off, bool colon) {
    char sign = off < 0 ? '-' : '+';
    // Splitting off the sign first keeps the remainders positive: -12600 gives "-0330" or
    // "-03:30".
    long a = off < 0 ? -off : off;
    return colon ? fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60)
                 : fmt::format("{}{:02}{:02}", sign, a / 3600, (a % 3600) / 60);
}
}  // namespace

CalendarTime BreakDown(SysTime t, bool utc) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    int64_t secs = ns / 1000000000;
    int64_t rem = ns % 1000000000;
    // Division truncates toward zero, so times before 1970 need flooring: -1 ns gives 0 and -1,
    // corrected to second -1 and 999999999 ns.
    if (rem < 0) {
        rem += 1000000000;
        --secs;
    }
    CalendarTime c;
    std::time_t tt = static_cast<std::time_t>(secs);
    if (utc) gmtime_r(&tt, &c.tm);
    else localtime_r(&tt, &c.tm);
    c.nanos = rem;
    c.offsetSeconds = utc ? 0 : c.tm.tm_gmtoff;
    return c;
}

std::string GoTimeString(SysTime t, bool utc) {
    CalendarTime b = BreakDown(t, utc);
    std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", b.tm.tm_year + 1900,
                                  b.tm.tm_mon + 1, b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec);
    if (b.nanos) {
        // Padded to nine digits first, because leading zeros carry the value: 5000000 ns is
        // "005000000", trimmed to "005".
        std::string frac = fmt::format("{:09}", b.nanos);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        out += "." + frac;
    }
    out += " " + offsetText(b.offsetSeconds, false) + " " + zoneName(b, utc);
    return out;
}

std::string RFC3339(SysTime t, bool utc) {
    CalendarTime b = BreakDown(t, utc);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", b.tm.tm_year + 1900,
                                  b.tm.tm_mon + 1, b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec);
    // Any zone at offset zero gets "Z", not just UTC. The fraction of the second is dropped, not
    // rounded.
    out += b.offsetSeconds == 0 ? "Z" : offsetText(b.offsetSeconds, true);
    return out;
}

}  // namespace vq::core
