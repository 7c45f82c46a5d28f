/*
 * Checks how a JSON document is turned into a QuarantineConfig: which JSON kinds each type of
 * field takes, the value that results, and the exact error for what is refused. The conversion
 * tests are tables over one field: runRows puts a row's value into a document holding just that
 * field, decodes it, and compares either the field or the message. The later tests decode
 * documents of several sections, for key matching, collected errors and secrecy, and ask the key
 * predicates directly. No state passes between decodes, as each begins with a fresh
 * QuarantineConfig.
 */
#include "config/decode.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "helpers.h"

using namespace vq;
using namespace vq::config;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

// Fields that the text does not mention keep the defaults of the fresh config. Text that is not
// valid JSON makes json::parse throw, so it ends a test by exception and not through the returned
// Result.
core::Result<QuarantineConfig> decodeJson(const std::string& text) {
    QuarantineConfig c;
    VQ_TRY(Decode(json::parse(text), c));
    return c;
}

// The value is pasted in as it stands, so a text has to bring its own quotes: 24 gives {"cleaner":
// {"ttlhours": 24}}, a number, while "24" with its quotes gives a text.
std::string onlyField(const std::string& section, const std::string& field, const std::string& valueJson) {
    return "{\"" + section + "\": {\"" + field + "\": " + valueJson + "}}";
}

// One row per conversion: the value (as JSON) given to a field, and what the field must hold,
// or the error when `err` is set.
template <typename T>
struct Row {
    const char* value;
    // Not looked at when err is set; such rows hold a filler such as 0 or an empty list.
    T want;
    const char* err = nullptr;
};

// T cannot be deduced from a braced list of rows, so the callers spell it out; Get, which picks
// the field out of the decoded config, is deduced.
template <typename T, typename Get>
void runRows(const char* section, const char* field, const std::vector<Row<T>>& rows, Get get) {
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(section) + "." + field + " = " + row.value);
        auto r = decodeJson(onlyField(section, field, row.value));
        if (row.err) {
            // A failed ASSERT leaves runRows, so the rows after it in the table are not run. It
            // also keeps error() from being called on a success.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().Message(), row.err);
        } else {
            ASSERT_TRUE(r) << r.error().Message();
            EXPECT_EQ(get(*r), row.want);
        }
    }
}

TEST(Decode, Integers) {
    // A number with a fraction is taken only if it is whole: 48.0 gives 48, 24.5 is refused. A
    // text must be a number from end to end, so a unit or a leading space fails, but an empty text
    // is 0. 18446744073709551615 fits an unsigned 64-bit integer and not int64_t, so it must be
    // refused and not wrap to -1.
    runRows<int64_t>("cleaner", "ttlhours",
                     {
                         {"24", 24},
                         {"\"24\"", 24},
                         {"\"-3\"", -3},
                         {"\"+7\"", 7},
                         {"\"\"", 0},
                         {"48.0", 48},
                         {"9223372036854775807", INT64_MAX},
                         {"24.5", 0, "'cleaner.ttlhours': cannot use 24.5 as an integer"},
                         {"\"24h\"", 0, "'cleaner.ttlhours': cannot parse \"24h\" as an integer"},
                         {"\" 24\"", 0, "'cleaner.ttlhours': cannot parse \" 24\" as an integer"},
                         {"\"99999999999999999999\"", 0,
                          "'cleaner.ttlhours': cannot parse \"99999999999999999999\" as an integer: value out of range"},
                         {"18446744073709551615", 0, "'cleaner.ttlhours': integer value out of range"},
                         {"true", 0, "'cleaner.ttlhours': expected an integer, got a boolean"},
                         {"[1]", 0, "'cleaner.ttlhours': expected an integer, got a list"},
                     },
                     [](const QuarantineConfig& c) { return c.Cleaner.TTLHours; });
}

TEST(Decode, Booleans) {
    std::vector<Row<bool>> rows;
    // Letter case is not simply ignored: all lower, all upper and a leading capital pass, while
    // "tRuE" below is refused. Of the numbers, 1 and 0 pass and 2 does not.
    for (const char* t : {"true", "1", "\"true\"", "\"True\"", "\"TRUE\"", "\"t\"", "\"T\"", "\"1\""}) rows.push_back({t, true});
    for (const char* f : {"false", "0", "\"false\"", "\"False\"", "\"FALSE\"", "\"f\"", "\"F\"", "\"0\"", "\"\""})
        rows.push_back({f, false});
    rows.push_back({"\"yes\"", false, "'sentry.enabled': cannot parse \"yes\" as a boolean"});
    rows.push_back({"\"tRuE\"", false, "'sentry.enabled': cannot parse \"tRuE\" as a boolean"});
    rows.push_back({"2", false, "'sentry.enabled': cannot use 2 as a boolean"});
    rows.push_back({"{}", false, "'sentry.enabled': expected a boolean, got a map"});
    runRows<bool>("sentry", "enabled", rows, [](const QuarantineConfig& c) { return c.Sentry.Enabled; });
}

TEST(Decode, Texts) {
    // Numbers are written out as text, and a whole one loses its fraction: 2.0 becomes "2", 1.5
    // stays "1.5". A boolean is refused, not turned into "true".
    runRows<std::string>("server", "apiversion",
                         {
                             {"\"v1\"", "v1"},
                             {"\"\"", ""},
                             {"2", "2"},
                             {"-15", "-15"},
                             {"1.5", "1.5"},
                             {"2.0", "2"},
                             {"true", "", "'server.apiversion': expected a text, got a boolean"},
                             {"[\"a\"]", "", "'server.apiversion': expected a text, got a list"},
                         },
                         [](const QuarantineConfig& c) { return c.Server.APIVersion; });
}

TEST(Decode, Floats) {
    // The comparison is exact, so "1e-3" must give the same double as the literal 0.001.
    runRows<double>("cleaner", "factor",
                    {
                        {"0.75", 0.75},
                        {"2", 2.0},
                        {"\"0.5\"", 0.5},
                        {"\"1e-3\"", 0.001},
                        {"\"\"", 0.0},
                        {"\"half\"", 0, "'cleaner.factor': cannot parse \"half\" as a float"},
                        {"\"0.5x\"", 0, "'cleaner.factor': cannot parse \"0.5x\" as a float"},
                        {"false", 0, "'cleaner.factor': expected a float, got a boolean"},
                    },
                    [](const QuarantineConfig& c) { return c.Cleaner.Factor; });
}

TEST(Decode, Durations) {
    // A bare number counts nanoseconds: 1000 is 1000ns and 2e9 is 2s, while 1.5 is no whole count.
    // A text needs a unit unless it is "0". An empty text is an error here, where the integer,
    // boolean and float fields read it as zero or false.
    runRows<std::chrono::nanoseconds>(
        "mta", "timeout",
        {
            {"\"10s\"", 10s},
            {"\"1h30m\"", 90min},
            {"\"350ms\"", 350ms},
            {"\"-5s\"", -5s},
            {"\"0\"", 0ns},
            {"1000", 1000ns},
            {"0", 0ns},
            {"2e9", 2s},
            {"\"10\"", 0ns, "'mta.timeout': time: missing unit in duration \"10\""},
            {"\"\"", 0ns, "'mta.timeout': time: invalid duration \"\""},
            {"\"ten seconds\"", 0ns, "'mta.timeout': time: invalid duration \"ten seconds\""},
            {"1.5", 0ns, "'mta.timeout': cannot use 1.5 as a duration: not a whole number of nanoseconds"},
            {"true", 0ns, "'mta.timeout': expected a duration, got a boolean"},
        },
        [](const QuarantineConfig& c) { return c.MTA.Timeout; });
}

TEST(Decode, Lists) {
    using L = std::vector<std::string>;
    // A text is split at each comma and empty items are kept: "a,,b," gives a, an empty item, b
    // and another empty item. The empty text is the exception, giving no items and not one empty
    // item. An error inside a list names the item, counted from 0.
    runRows<L>("tessarin", "plugins",
               {
                   {"[\"whitelist\", \"rate\"]", L{"whitelist", "rate"}},
                   {"[]", L{}},
                   {"\"whitelist,rate\"", L{"whitelist", "rate"}},
                   {"\"whitelist, rate\"", L{"whitelist", " rate"}},  // no trimming
                   {"\"a,,b,\"", L{"a", "", "b", ""}},
                   {"\"rate\"", L{"rate"}},
                   {"\"\"", L{}},
                   {"[1, 2.5, \"x\"]", L{"1", "2.5", "x"}},
                   {"5", L{}, "'tessarin.plugins': expected a list or a text, got a number"},
                   {"[\"a\", {}]", L{}, "'tessarin.plugins[1]': expected a text, got a map"},
               },
               [](const QuarantineConfig& c) { return c.Tessarin.Plugins; });
}

TEST(Decode, KeysMatchWithoutCaseAndUnknownOrNullOnesAreIgnored) {
    auto r = decodeJson(R"({
        "MTA": {"TYPE": "postfix", "Exim": {"BiNaRy": "/x/exim"}, "postfix": null, "extra": 1},
        "unknown": {"anything": [1, 2]},
        "logger": null,
        "sentry": {"enabled": null, "dsn": "d"}
    })");
    ASSERT_TRUE(r) << r.error().Message();
    // Starts from the defaults and sets just the three given values, so the comparison of whole
    // configs also shows that null and unknown keys changed nothing.
    QuarantineConfig want;
    want.MTA.Type = "postfix";
    want.MTA.Exim.Binary = "/x/exim";
    want.Sentry.Dsn = "d";
    EXPECT_EQ(*r, want);
}

TEST(Decode, EveryFailureIsReportedWithItsKey) {
    auto r = decodeJson(R"({
        "storage": "not a map",
        "cleaner": {"ttlhours": "many", "interval": "10"},
        "mta": {"exim": ["x"]}
    })");
    ASSERT_FALSE(r);
    // A failure does not stop the decoding: both bad keys of cleaner are listed, and mta is still
    // reached. A section of the wrong kind counts as one error. The count leads the message.
    EXPECT_EQ(r.error().Message(),
              "4 errors decoding: 'storage': expected a map, got a text; "
              "'cleaner.ttlhours': cannot parse \"many\" as an integer; "
              "'cleaner.interval': time: missing unit in duration \"10\"; "
              "'mta.exim': expected a map, got a list");
}

TEST(Decode, SecretValuesStayOutOfErrors) {
    auto r = decodeJson(R"({"sentry": {"dsn": {"k": "secret-dsn"}}, "brasknode": {"token": ["secret-token"]},
                            "server": {"rspamdtoken": true}})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().find("secret"), std::string::npos) << r.error().Message();
    // Other errors quote the refused value, as in cannot parse "24h"; here the message may tell
    // only its kind. This check shows that the key and the kind are still reported, so the search
    // above did not pass on an empty message.
    EXPECT_NE(r.error().Message().find("'brasknode.token': expected a text, got a list"), std::string::npos);
}

TEST(Decode, KeyKnowledge) {
    // The path must have exactly a section and a field: "mta" alone, or a part beyond "timeout",
    // does not match.
    EXPECT_TRUE(IsDurationKey({"mta", "timeout"}));
    EXPECT_TRUE(IsDurationKey({"Cleaner", "OptimizeDBInterval"}));
    EXPECT_FALSE(IsDurationKey({"mta", "type"}));
    EXPECT_FALSE(IsDurationKey({"mta"}));
    EXPECT_FALSE(IsDurationKey({"mta", "timeout", "x"}));
    EXPECT_FALSE(IsDurationKey({"nope", "interval"}));
    EXPECT_TRUE(IsSecretKey("server.rspamdtoken"));
    EXPECT_TRUE(IsSecretKey("BraskNode.Token"));
    EXPECT_TRUE(IsSecretKey("sentry.dsn"));
    // The name contains "secret" and is still not a secret key, so a match on part of the name
    // would be wrong.
    EXPECT_FALSE(IsSecretKey("server.jwtsecretfile"));
}

}  // namespace
