// The wire records' JSON as the filter and the administrator's UI see it: the bytes of the
// verdict answer and the white-list listing, and the strict reading of the request bodies.
#include <gtest/gtest.h>

#include "activitymonitor/api_json.h"
#include "helpers/json.h"
#include "support/result_text.h"

namespace v1 = vq::activitymonitor::generated::api::v1;
namespace helpers = vq::helpers;

namespace {

// As the API writes an answer, compact.
std::string wire(const boost::json::value& v) {
    // Keys keep their stored order, so the expected strings below also pin the order of the
    // fields. A failed encoding gives a text starting with "ERROR: ", which makes the comparison
    // fail and shows the cause.
    auto text = helpers::Encode(v, 0, helpers::KeyOrder::AsStored);
    return text ? *text : "ERROR: " + text.error().Message();
}

}  // namespace

TEST(ApiJson, VerdictAnswerBytes) {
    // An answer without objects still carries its array, unlike the white-list listing, where an
    // empty list has no key.
    EXPECT_EQ(wire(v1::ToJson(v1::TessarinResponse{})), R"({"tessarin":[]})");

    v1::TessarinResponse resp;
    // The whole number 1.0 must be written as 1, while 0.25 keeps its fraction.
    resp.Tessarin.push_back({{{"whitelist", 1.0}, {"burst", 0.25}}, "a@example.com", "sender_email"});
    // A value this large is expected in exponent form with an explicit plus sign, 1e+21.
    resp.Tessarin.push_back({{{"rate", 1e21}}, "example.com", "domain"});
    EXPECT_EQ(wire(v1::ToJson(resp)),
              R"({"tessarin":[{"hits":[{"name":"whitelist","result":1},{"name":"burst","result":0.25}],)"
              R"("name":"a@example.com","type":"sender_email"},)"
              R"({"hits":[{"name":"rate","result":1e+21}],"name":"example.com","type":"domain"}]})");
}

TEST(ApiJson, WhitelistListingLeavesEmptyListsOut) {
    EXPECT_EQ(wire(v1::ToJson(v1::WhitelistGetResp{})), "{}");
    EXPECT_EQ(wire(v1::ToJson(v1::WhitelistGetResp{{"a@x.org", "b@x.org"}, {}})), R"({"emails":["a@x.org","b@x.org"]})");
    EXPECT_EQ(wire(v1::ToJson(v1::WhitelistGetResp{{}, {"x.org"}})), R"({"domains":["x.org"]})");
    EXPECT_EQ(wire(v1::ToJson(v1::WhitelistGetResp{{"a@x.org"}, {"x.org"}})),
              R"({"emails":["a@x.org"],"domains":["x.org"]})");
}

TEST(ApiJson, RequestWrittenWithOptionalFieldsLeftOut) {
    v1::TessarinReq bare;
    bare.RcptCount = 1;
    // Three fields are written even when unset or false: the empty account list as null, forwarded
    // and rcpt_count. The other four are left out.
    EXPECT_EQ(wire(v1::ToJson(bare)), R"({"accounts":null,"forwarded":false,"rcpt_count":1})");

    v1::TessarinReq full;
    // Covers two kinds of emptiness: alice's second sender has neither field and becomes {}, while
    // bob has no senders at all and his list becomes null, not [].
    full.Accounts = {{"alice", {{"example.com", "a@example.com"}, {std::nullopt, std::nullopt}}}, {"bob", {}}};
    full.AuthName = "a@example.com";
    full.Direction = "in";
    full.Forwarded = true;
    full.RcptEmails = {"r@y.org"};
    full.RcptCount = 2;
    full.ScriptName = "/home/alice/send.php";
    const std::string text = wire(v1::ToJson(full));
    EXPECT_EQ(text, R"({"accounts":[{"name":"alice","sender_info":[{"domain_name":"example.com","mail_from":"a@example.com"},{}]},)"
                    R"({"name":"bob","sender_info":null}],"auth_name":"a@example.com","direction":"in","forwarded":true,)"
                    R"("rcpt_emails":["r@y.org"],"rcpt_count":2,"script_name":"/home/alice/send.php"})");
    // Reading the text back must restore an equal request, so bob's null sender_info has to come
    // back as an empty list.
    auto back = vq::activitymonitor::ParseTessarinReq(text);
    ASSERT_TRUE(back) << vqtest::Msg(back);
    EXPECT_EQ(**back, full);
}

TEST(ApiJson, RequestReading) {
    struct Case {
        std::string in;
        std::string err;  // empty: reads
        int64_t rcptCount = 0;
    };
    // The count must be written as a plain integer: 1.0 and 1e2 fail although their values are
    // whole, and the message shows them as 1 and 100. 9223372036854775808 is one above the int64_t
    // maximum. A null counts as absent and leaves 0, and the string "3" is not converted. The type
    // errors for strings, booleans and arrays name only the JSON kind, not the value.
    const Case cases[] = {
        {R"({"rcpt_count": 3})", "", 3},
        {R"({"RCPT_Count": 3, "unknown": {"x": [1]}})", "", 3},  // any case; unknown keys ignored
        {R"({"rcpt_count": null})", "", 0},
        {R"({})", "", 0},
        {R"({"rcpt_count": -2})", "", -2},
        {R"({"rcpt_count": 1.5})", "json: cannot unmarshal number 1.5 into field rcpt_count of type int64"},
        {R"({"rcpt_count": 1.0})", "json: cannot unmarshal number 1 into field rcpt_count of type int64"},
        {R"({"rcpt_count": 1e2})", "json: cannot unmarshal number 100 into field rcpt_count of type int64"},
        {R"({"rcpt_count": 9223372036854775808})",
         "json: cannot unmarshal number 9223372036854775808 into field rcpt_count of type int64"},
        {R"({"rcpt_count": "3"})", "json: cannot unmarshal string into field rcpt_count of type int64"},
        {R"({"forwarded": 1})", "json: cannot unmarshal number into field forwarded of type bool"},
        {R"({"accounts": {}})", "json: cannot unmarshal object into field accounts of type array"},
        {R"([])", "json: cannot unmarshal array into value of type TessarinReq"},
    };
    for (const auto& c : cases) {
        // A fresh request for each case keeps a count read earlier from passing as the result of
        // this one.
        v1::TessarinReq req;
        auto st = helpers::Unmarshal(c.in, req);
        if (c.err.empty()) {
            // A failed ASSERT ends the whole test, so the input is printed to show which case it
            // was.
            ASSERT_TRUE(st) << c.in << ": " << vqtest::Msg(st);
            EXPECT_EQ(req.RcptCount, c.rcptCount) << c.in;
        } else {
            EXPECT_EQ(vqtest::Msg(st), c.err) << c.in;
        }
    }

    // Without "direction" the request is outgoing; "rcpt_emails" may be left out.
    v1::TessarinReq req;
    // Key matching ignores case at each level here: "Accounts", "NAME" and "Mail_From" all reach
    // their fields.
    ASSERT_TRUE(helpers::Unmarshal(R"({"Accounts":[{"NAME":"alice","sender_info":[{"Mail_From":"a@x.org"}]}],"rcpt_count":1})", req));
    // Reading leaves the direction unset and does not fill in a default.
    EXPECT_FALSE(req.Direction);
    EXPECT_TRUE(req.RcptEmails.empty());
    // The size checks must be ASSERT, since indexing an empty vector after a mere EXPECT would be
    // undefined behaviour.
    ASSERT_EQ(req.Accounts.size(), 1u);
    EXPECT_EQ(req.Accounts[0].Name, "alice");
    ASSERT_EQ(req.Accounts[0].SenderInfo.size(), 1u);
    EXPECT_EQ(req.Accounts[0].SenderInfo[0].MailFrom, "a@x.org");
    // A missing domain_name stays unset, which differs from an empty string.
    EXPECT_FALSE(req.Accounts[0].SenderInfo[0].DomainName);
}

TEST(ApiJson, WhitelistChangeItems) {
    std::vector<v1::WhitelistPostReq> items;
    ASSERT_TRUE(helpers::Unmarshal(R"([{"type":"email","value":"a@x.org"},{"TYPE":"domain","Value":"x.org","note":1},{}])", items));
    // The {} item is kept, with both strings empty, so reading alone does not reject a change
    // without type or value.
    EXPECT_EQ(items, (std::vector<v1::WhitelistPostReq>{{"email", "a@x.org"}, {"domain", "x.org"}, {"", ""}}));

    // The error names the field inside the item but not the item's place in the array. items is
    // reused here because only the message is checked.
    EXPECT_EQ(vqtest::Msg(helpers::Unmarshal(R"([{"type":1}])", items)),
              "json: cannot unmarshal number into field type of type string");
    // When the element itself has the wrong kind there is no field to name, so the message gives
    // the element's type, not the vector's.
    EXPECT_EQ(vqtest::Msg(helpers::Unmarshal(R"(["a"])", items)),
              "json: cannot unmarshal string into value of type WhitelistPostReq");
}
