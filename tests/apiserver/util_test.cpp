// Query-parameter parsers: zero values for missing or malformed texts, one log line per malformed one.
#include <gtest/gtest.h>

#include "apiserver/util/parse.h"
#include "support/proc.h"
#include "support/scratch.h"

namespace util = vq::apiserver::util;

namespace {

// Resumes one character after each hit, so overlapping matches count separately.
size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

}  // namespace

TEST(QueryParsers, IntegersAndSwitches) {
    vqtest::ScratchDir d;
    vq::instr::log::InitLogger("info", false, {d / "log"});
    auto lg = vq::instr::log::Instance();
    // A malformed text and an empty one both give 0, so `logged` is what tells them apart. The
    // last digits matter: 9223372036854775807 still fits in int64_t, while one more overflows and
    // must give 0, not the nearest limit.
    struct IntCase {
        std::string text;
        int64_t want;
        bool logged;
    } ints[] = {
        {"", 0, false},   {"42", 42, false},  {"-5", -5, false}, {"+7", 7, false},
        {"12abc", 0, true}, {" 1", 0, true},  {"1.5", 0, true},  {"+-1", 0, true},
        {"9223372036854775807", INT64_MAX, false}, {"9223372036854775808", 0, true}, {"-", 0, true},
    };
    for (const auto& c : ints) {
        // The log grows from case to case. Its size before the calls is the offset from which this
        // case's own lines start, so earlier failures are not counted again.
        std::string before = vqtest::ReadFile(d / "log");
        EXPECT_EQ(util::ParseInt(c.text, "limit", lg), c.want) << c.text;
        EXPECT_EQ(util::ParseInt64(c.text, "limit", lg), c.want) << c.text;
        std::string added = vqtest::ReadFile(d / "log").substr(before.size());
        // Two lines for a malformed text, since both parsers ran between the two reads and each
        // logs once.
        EXPECT_EQ(count(added, "failed to convert param to int"), c.logged ? 2u : 0u) << c.text;
        if (c.logged) {
            EXPECT_NE(added.find("\"param\": \"limit\""), std::string::npos);
            EXPECT_NE(added.find("\"paramValue\": \"" + c.text + "\""), std::string::npos);
            EXPECT_NE(added.find("\"error\": "), std::string::npos);
        }
    }
    // False is also the result for "yes" and "2", which only the log line separates from a real
    // "f" or "0".
    struct BoolCase {
        std::string text;
        bool want, logged;
    } bools[] = {
        {"", false, false}, {"TRUE", true, false}, {"True", true, false}, {"tRuE", true, false}, {"T", true, false},
        {"1", true, false}, {"f", false, false},   {"0", false, false},   {"FALSE", false, false},
        {"yes", false, true}, {"2", false, true},
    };
    for (const auto& c : bools) {
        std::string before = vqtest::ReadFile(d / "log");
        EXPECT_EQ(util::ParseBoolean(c.text, "raw", lg), c.want) << c.text;
        std::string added = vqtest::ReadFile(d / "log").substr(before.size());
        // A single parser call here, hence one line at most.
        EXPECT_EQ(count(added, "failed to convert param to bool"), c.logged ? 1u : 0u) << c.text;
    }
}
