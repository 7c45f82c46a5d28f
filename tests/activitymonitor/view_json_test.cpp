// The JSON forms of the statistics tree and of the activity routes' bodies: member order and
// nulls as the UI reads them, and the reading rules of the bodies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "activitymonitor/view_json.h"
#include "helpers/json.h"

namespace vq::activitymonitor::generated::api::v1 {
namespace {

// Stored member order is kept, so the string comparisons below pin the order of members as well as
// their values. A failed encoding is recorded as a test failure and gives an empty string, so the
// optional is not dereferenced without a value.
std::string encode(const boost::json::value& v) {
    auto text = helpers::Encode(v, 0, helpers::KeyOrder::AsStored);
    EXPECT_TRUE(text);
    return text ? *text : "";
}

TEST(ViewJson, TreeMembersInOrderAndUnfilledListsNull) {
    // The initialisers are positional and follow the alphabetical order of the JSON members: in
    // this one 3 is the limit, 4 the messages and the last two flags are rateLimited and
    // whitelisted. A new field in the middle would shift the values after it.
    SenderEmailSO se{"a", "d", true, "s", 3, 4, "x@y", 1, true, false};
    DomainSO withAddress{"a", false, "d", 50, 4, "y", 1, false, std::vector<SenderEmailSO>{se}, true};
    // A list that is present but empty is written as [], while the missing lists of `bare` below
    // are written as null.
    DomainSO emptied{"a", false, "d2", 50, 0, "z", 0, false, std::vector<SenderEmailSO>{}, false};
    ScriptSO s{"a", false, "p", 5, 2, "cron.php", 0, false, false};
    AccountSO a{std::vector<DomainSO>{withAddress, emptied}, false, "a", 100, 6, "acme", 1, false,
                std::vector<ScriptSO>{s}, false};
    AccountSO bare{std::nullopt, true, "b", 0, 1, "beta", 0, true, std::nullopt, false};
    EXPECT_EQ(encode(boost::json::value_from(std::vector<AccountSO>{a, bare})),
              R"([{"domains":[{"account_id":"a","exclusion":false,"id":"d","limit":50,"messages":4,"name":"y",)"
              R"("quarantined":1,"rateLimited":false,"sender_emails":[{"account_id":"a","domain_id":"d",)"
              R"("exclusion":true,"id":"s","limit":3,"messages":4,"name":"x@y","quarantined":1,"rateLimited":true,)"
              R"("whitelisted":false}],"whitelisted":true},{"account_id":"a","exclusion":false,"id":"d2","limit":50,)"
              R"("messages":0,"name":"z","quarantined":0,"rateLimited":false,"sender_emails":[],"whitelisted":false}],)"
              R"("exclusion":false,"id":"a","limit":100,"messages":6,"name":"acme","quarantined":1,)"
              R"("rateLimited":false,"scripts":[{"account_id":"a","exclusion":false,"id":"p","limit":5,"messages":2,)"
              R"("name":"cron.php","quarantined":0,"rateLimited":false,"whitelisted":false}],"whitelisted":false},)"
              R"({"domains":null,"exclusion":true,"id":"b","limit":0,"messages":1,"name":"beta","quarantined":0,)"
              R"("rateLimited":true,"scripts":null,"whitelisted":false}])");
}

TEST(ViewJson, BodiesInOrder) {
    // The conversion writes mode 7 as it stands; replacing an unknown mode is not its task.
    EXPECT_EQ(encode(boost::json::value_from(LimitsDefault{1, 2, 7, 3, 4})),
              R"({"account":1,"domain":2,"limit_mode":7,"script":3,"sender_email":4})");
    EXPECT_EQ(encode(boost::json::value_from(SOLimit{-1})), R"({"limit":-1})");
    // An unset flag is left out altogether, unlike the unset lists of the tree, which appear as
    // null.
    EXPECT_EQ(encode(boost::json::value_from(SOWhitelisted{"x", std::nullopt})), R"({"name":"x"})");
    EXPECT_EQ(encode(boost::json::value_from(SOWhitelisted{"x", false})), R"({"name":"x","whitelisted":false})");
}

TEST(ViewJson, ReadsBodies) {
    struct Case {
        std::string text;
        bool ok;
        LimitsDefault want;
    } cases[] = {
        {R"({"account":1,"Domain":2,"LIMIT_MODE":2,"script":3,"sender_email":4,"other":"x"})", true, {1, 2, 2, 3, 4}},
        {R"({"account":1,"account":5})", true, {5, 0, 0, 0, 0}},
        {R"({"account":null})", true, {}},
        {R"({"account":1.5})", false, {}},
        {R"({"account":1e2})", false, {}},
        {R"({"account":"1"})", false, {}},
        {R"({"account":9223372036854775808})", false, {}},
        {R"([1])", false, {}},
        {"", false, {}},
    };
    // Keys match in any letter case, unknown keys are skipped, the last of two equal keys wins and
    // null leaves the zero. Numbers must be written as integers: 1e2 is refused although it equals
    // 100, and 9223372036854775808 is one more than an int64_t holds.
    for (const auto& c : cases) {
        // A fresh target for each case, so no field carries over from the one before.
        LimitsDefault got;
        auto st = helpers::Unmarshal(c.text, got);
        EXPECT_EQ(bool(st), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(got, c.want) << c.text;
        }
    }

    SOWhitelisted w;
    ASSERT_TRUE(helpers::Unmarshal(R"({"Name":"x","whitelisted":null})", w));
    EXPECT_EQ(w, (SOWhitelisted{"x", std::nullopt}));
    ASSERT_TRUE(helpers::Unmarshal(R"({"name":"x","WhiteListed":true})", w));
    EXPECT_EQ(w, (SOWhitelisted{"x", true}));
    // A number is not taken for a boolean.
    EXPECT_FALSE(helpers::Unmarshal(R"({"name":"x","whitelisted":1})", w));

    SOLimit l;
    ASSERT_TRUE(helpers::Unmarshal(R"({"LIMIT":-2})", l));
    EXPECT_EQ(l.Limit, -2);
    EXPECT_FALSE(helpers::Unmarshal(R"({"limit":2.0})", l));
    // Absent and null are the same: no limit named.
    SOLimit none;
    ASSERT_TRUE(helpers::Unmarshal(R"({"limt":5})", none));
    EXPECT_EQ(none.Limit, std::nullopt);
    ASSERT_TRUE(helpers::Unmarshal(R"({"limit":7})", none));
    // The target still holds 7 from the read before, so this shows that an explicit null clears a
    // value already set.
    ASSERT_TRUE(helpers::Unmarshal(R"({"limit":null})", none));
    EXPECT_EQ(none.Limit, std::nullopt);
}

}  // namespace
}  // namespace vq::activitymonitor::generated::api::v1
