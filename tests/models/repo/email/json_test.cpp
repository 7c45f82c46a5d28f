// JSON forms of the e-mail records as the API writes them and as the stream's payloads are read.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "helpers/json.h"
#include "models/repo/email/email.h"

using namespace vq::models::repo::email;
using vq::helpers::KeyOrder;

namespace {

// Failures come back as "ERROR: ..." text, so a comparison shows the encoder's message instead of
// dereferencing a failed result. AsStored keeps members in the order ToJson put them in, so the
// expected strings pin that order too. Indent 4 gives the multi-line form, 0 the compact one.
std::string enc(const boost::json::value& v, int indent = 4) {
    auto r = vq::helpers::Encode(v, indent, KeyOrder::AsStored);
    return r ? *r : "ERROR: " + r.error().Message();
}

// Success turns into "<ok>", which matches none of the expected messages, so bad input that is
// wrongly accepted fails the comparison and error() is not called on a success.
std::string msg(const vq::core::Status& st) { return st ? "<ok>" : st.error().Message(); }

}  // namespace

TEST(EmailJson, FullRecordByteExact) {
    Email e;
    e.ID = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    e.SizeBytes = 4096;
    e.AccountName = "alice";
    e.Sender = "s@example.org";
    e.Recipients = {"one@example.com", "two@example.com"};
    e.ReceivedDate = 1700000000;
    e.Subject = "Tom & Jerry <b>";
    e.Reasons = std::vector<std::string>{"BAYES_SPAM", "URIBL"};
    // Names are given as Subject, Received, From but expected as From, Received, Subject: they
    // come out sorted, while the values under one name keep their order (r1, r2).
    e.Header = {{"Subject", {"Tom & Jerry <b>"}}, {"Received", {"r1", "r2"}}, {"From", {"a@x"}}};
    e.Body = "hi\n";
    // The second attachment has a blank content type and size 0, so only its file_name is written.
    e.Attachments = {{"application/pdf", "a.pdf", 100}, {"", "noname", 0}};
    // These bytes are not valid UTF-8 and could not stand in a JSON string as they are. As base64,
    // ff fe fd splits into the six-bit values 63, 63, 59, 61, giving "//79".
    e.Raw = "\xff\xfe\xfd";
    e.ScriptHeader = {"X-PHP-Script: x", "d.example", "/p"};

    EXPECT_EQ(enc(ToJson(e)),
              "{\n"
              "    \"email_id\": \"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\",\n"
              "    \"size_bytes\": 4096,\n"
              "    \"account_name\": \"alice\",\n"
              "    \"sender\": \"s@example.org\",\n"
              "    \"recipients\": [\n"
              "        \"one@example.com\",\n"
              "        \"two@example.com\"\n"
              "    ],\n"
              "    \"received_date\": 1700000000,\n"
              "    \"subject\": \"Tom \\u0026 Jerry \\u003cb\\u003e\",\n"
              "    \"reasons\": [\n"
              "        \"BAYES_SPAM\",\n"
              "        \"URIBL\"\n"
              "    ],\n"
              "    \"header\": {\n"
              "        \"From\": [\n"
              "            \"a@x\"\n"
              "        ],\n"
              "        \"Received\": [\n"
              "            \"r1\",\n"
              "            \"r2\"\n"
              "        ],\n"
              "        \"Subject\": [\n"
              "            \"Tom \\u0026 Jerry \\u003cb\\u003e\"\n"
              "        ]\n"
              "    },\n"
              "    \"body\": \"aGkK\",\n"
              "    \"attachments\": [\n"
              "        {\n"
              "            \"content_type\": \"application/pdf\",\n"
              "            \"file_name\": \"a.pdf\",\n"
              "            \"size\": 100\n"
              "        },\n"
              "        {\n"
              "            \"file_name\": \"noname\"\n"
              "        }\n"
              "    ],\n"
              "    \"raw\": \"//79\",\n"
              "    \"script_header\": {\n"
              "        \"raw\": \"X-PHP-Script: x\",\n"
              "        \"domain\": \"d.example\",\n"
              "        \"path\": \"/p\"\n"
              "    }\n"
              "}");
}

// Empty fields are left out, except "reasons" (null when absent, [] when an empty list) and
// "script_header" (always an object with its three keys); a negative size is still written.
TEST(EmailJson, EmptyFieldsAndTheAlwaysWrittenKeys) {
    Email e;
    EXPECT_EQ(enc(ToJson(e), 0), R"({"reasons":null,"script_header":{"raw":"","domain":"","path":""}})");
    // A present but empty list must stay distinct from an absent one: [] here, null above.
    e.Reasons = std::vector<std::string>{};
    // One empty string still makes a list of one element, so the key is written as [""].
    e.Recipients = {""};
    e.SizeBytes = -1;
    EXPECT_EQ(enc(ToJson(e), 0),
              R"({"size_bytes":-1,"recipients":[""],"reasons":[],"script_header":{"raw":"","domain":"","path":""}})");

    // Unlike size_bytes in a record, max_count is written even at zero, and items is [] rather
    // than null or left out.
    EXPECT_EQ(enc(ToJson(SearchResp{}), 0), R"({"items":[],"max_count":0})");
    SearchResp r;
    r.Items.push_back(Email{});
    r.MaxCount = 7;
    EXPECT_EQ(enc(ToJson(r), 0),
              R"({"items":[{"reasons":null,"script_header":{"raw":"","domain":"","path":""}}],"max_count":7})");
}

TEST(EmailJson, BytesAreStandardBase64) {
    // The lengths cover every padding case: one byte left over gives "==", two give "=", none
    // gives no padding. fb ff yields 62, 63, 60, so "+/8=" tells the standard alphabet from the
    // URL-safe one. The NUL bytes need an explicit length, or the string would end at the first.
    const std::pair<std::string, std::string> cases[] = {
        {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"abcd", "YWJjZA=="}, {"\xfb\xff", "+/8="},
        {std::string("\0\0\0", 3), "AAAA"},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(vq::helpers::Base64Std(in), want);
        Email e;
        e.Body = in;
        // Held by value, because the JSON value ToJson returns is gone once this statement ends.
        auto obj = ToJson(e).as_object();
        EXPECT_EQ(obj.at("body").as_string(), want);
    }
    // Checked apart from the loop: an empty body has no "body" key in the record, so at() would
    // throw.
    EXPECT_EQ(vq::helpers::Base64Std(""), "");
}

TEST(AttachmentJson, ReadingRules) {
    Attachment a;
    // Member names match whatever their case, and unknown members are skipped, nested ones
    // included. With both spellings of content_type present, the later, exact one gives the value.
    ASSERT_TRUE(vq::helpers::Unmarshal(
        R"({"CONTENT_TYPE":"folded","content_type":"text/plain","File_Name":"a.txt","size":3,"extra":[1,{}]})", a));
    EXPECT_EQ(a, (Attachment{"text/plain", "a.txt", 3}));

    // Missing members and null keep what the record held.
    Attachment keep{"x/y", "kept", 5};
    ASSERT_TRUE(vq::helpers::Unmarshal(R"({"file_name":null})", keep));
    EXPECT_EQ(keep, (Attachment{"x/y", "kept", 5}));

    // A wrong member type names the field, a wrong top-level type names the record, and cut-off
    // text gives a plain syntax error. A fraction for an integer field is quoted in the message
    // (1.5), whereas a number for a string field is only called "number".
    const std::pair<const char*, const char*> bad[] = {
        {R"({"size":1.5})", "json: cannot unmarshal number 1.5 into field size of type int64"},
        {R"({"size":"3"})", "json: cannot unmarshal string into field size of type int64"},
        {R"({"file_name":7})", "json: cannot unmarshal number into field file_name of type string"},
        {R"(["a"])", "json: cannot unmarshal array into value of type email.Attachment"},
        {R"({"size":3)", "unexpected end of JSON input"},
    };
    for (const auto& [text, want] : bad) {
        Attachment b;
        EXPECT_EQ(msg(vq::helpers::Unmarshal(text, b)), want) << text;
    }
}

TEST(ScriptHeaderJson, ReadingRules) {
    ScriptHeader sh;
    ASSERT_TRUE(vq::helpers::Unmarshal(R"({"RAW":"X-PHP-Script: a","Domain":"d","path":"/p","more":1})", sh));
    EXPECT_EQ(sh, (ScriptHeader{"X-PHP-Script: a", "d", "/p"}));
    // The record filled above is reused, as only the error text matters from here on.
    EXPECT_EQ(msg(vq::helpers::Unmarshal(R"({"raw":true})", sh)),
              "json: cannot unmarshal bool into field raw of type string");
    EXPECT_EQ(msg(vq::helpers::Unmarshal(R"("text")", sh)),
              "json: cannot unmarshal string into value of type email.ScriptHeader");
}

TEST(EmailRecords, EmptyMeansBlankAfterTrimming) {
    EXPECT_TRUE((Attachment{}).Empty());
    // C2 A0 is the UTF-8 no-break space, so trimming has to know Unicode blanks as well as ASCII
    // ones.
    EXPECT_TRUE((Attachment{" \t", "\r\n\xC2\xA0", 0}).Empty());
    // A nonzero size alone makes an attachment count as filled.
    EXPECT_FALSE((Attachment{"", "", 1}).Empty());
    EXPECT_FALSE((Attachment{"", " a ", 0}).Empty());
    EXPECT_FALSE((Attachment{"\xC2", "", 0}).Empty());  // a stray byte is content

    EXPECT_TRUE((ScriptHeader{}).Empty());
    // E2 80 83 is the UTF-8 em space. Blank headers like this one matter to the save, which writes
    // no script_info row for them.
    EXPECT_TRUE((ScriptHeader{" ", "\xE2\x80\x83", "\v\f"}).Empty());
    EXPECT_FALSE((ScriptHeader{"", "", "/"}).Empty());
}
