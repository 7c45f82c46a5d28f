/*
 * Checks the JSON helpers in both directions. Encoding turns boost::json values into text, where
 * key order, escapes and number forms are compared exactly. Reading goes from text through
 * ParseJson, or from a stream through DecodeFirstValue, and then AsObject and ReadMember bring
 * members into typed C++ variables. Error messages are compared too, in full or by their start
 * where the rest is the parser's wording. A reader that trickles its text shows that a decoded
 * value does not depend on where the stream is split.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "helpers/json.h"

using namespace vq;
namespace json = boost::json;

namespace {

// Folds the result and the error into one string so that good and bad cases share one comparison.
// The two cannot be confused, as no JSON text starts with "ERROR".
std::string enc(const json::value& v, int indent = 0, helpers::KeyOrder order = helpers::KeyOrder::Sorted) {
    auto r = helpers::Encode(v, indent, order);
    return r ? *r : "ERROR: " + r.error().Message();
}

}  // namespace

TEST(JsonEncode, IndentedRecordWithSortedKeys) {
    // Keys go in unsorted at both levels ("z" before "a", "name" before "list"), so the expected
    // text proves that nested objects are sorted as well.
    json::object inner{{"z", 1}, {"a", json::array{}}};
    json::value v = json::object{
        {"name", "x"}, {"list", json::array{1, "two", nullptr, true}}, {"empty", json::object{}}, {"inner", inner}};
    EXPECT_EQ(enc(v, 4),
              "{\n"
              "    \"empty\": {},\n"
              "    \"inner\": {\n"
              "        \"a\": [],\n"
              "        \"z\": 1\n"
              "    },\n"
              "    \"list\": [\n"
              "        1,\n"
              "        \"two\",\n"
              "        null,\n"
              "        true\n"
              "    ],\n"
              "    \"name\": \"x\"\n"
              "}");
    // An indent of 0 means compact: no line breaks, and no space after the colon.
    EXPECT_EQ(enc(v), R"({"empty":{},"inner":{"a":[],"z":1},"list":[1,"two",null,true],"name":"x"})");
    // "name" was inserted first and boost::json keeps insertion order, so it leads here, while
    // sorting puts "empty" first. The 12 characters are the brace, the newline, two spaces, the
    // quoted key, the colon and a space.
    EXPECT_EQ(enc(v, 2, helpers::KeyOrder::AsStored).substr(0, 12), "{\n  \"name\": ");
    // Empty containers stay on one line whatever the indent.
    EXPECT_EQ(enc(json::array{}, 4), "[]");
    EXPECT_EQ(enc("s", 4), "\"s\"");
}

TEST(JsonEncode, KeysSortBytewise) {
    // The order follows unsigned byte values: the empty key, B (0x42), a (0x61), b (0x62), then
    // 0xC3. Comparing as signed char would move the last key ahead of "B", and ignoring case would
    // put "a" before "B".
    json::object o{{"\xC3\xA9", 1}, {"b", 2}, {"B", 3}, {"a", 4}, {"", 5}};
    EXPECT_EQ(enc(o), "{\"\":5,\"B\":3,\"a\":4,\"b\":2,\"\xC3\xA9\":1}");
}

TEST(JsonEncode, StringEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
        {"back\\slash /", R"("back\\slash /")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},  // valid stays
        {"a\xFFz", R"("a\ufffdz")"},
        {"\xC0\x80", R"("\ufffd\ufffd")"},              // overlong NUL
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},    // UTF-16 surrogate
        {"\xE2\x82", R"("\ufffd\ufffd")"},              // cut short at the end
        {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(enc(json::string(in)), out) << out;
    // Keys are strings too.
    EXPECT_EQ(enc(json::object{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

TEST(JsonEncode, Numbers) {
    // Whole doubles lose their fraction, so 1.0 gives "1", but negative zero keeps its sign. The
    // cases on either side of each switch fix the notation: 1e20 and 0.000001 are written out,
    // 1e21 and 1e-7 take an exponent, which is not padded with zeros. The largest uint64_t would
    // lose digits if it went through a double.
    const std::pair<json::value, std::string> cases[] = {
        {json::value(int64_t{-42}), "-42"},
        {json::value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {json::value(1.0), "1"},
        {json::value(0.1), "0.1"},
        {json::value(-0.0), "-0"},
        {json::value(123456789.5), "123456789.5"},
        {json::value(1e20), "100000000000000000000"},
        {json::value(1e21), "1e+21"},
        {json::value(0.000001), "0.000001"},
        {json::value(1e-7), "1e-7"},
        {json::value(1.5e-10), "1.5e-10"},
        {json::value(1.7976931348623157e308), "1.7976931348623157e+308"},
    };
    for (const auto& [v, out] : cases) EXPECT_EQ(enc(v), out);
}

TEST(JsonEncode, UnsupportedValuesFailWithoutThrowing) {
    // JSON has no spelling for NaN or the infinities, so one such value deep inside fails the
    // whole encoding and no partial text comes back.
    EXPECT_EQ(enc(json::array{1, std::nan("")}), "ERROR: json: unsupported value: NaN");
    EXPECT_EQ(enc(json::object{{"x", HUGE_VAL}}), "ERROR: json: unsupported value: +Inf");
    EXPECT_EQ(enc(-HUGE_VAL), "ERROR: json: unsupported value: -Inf");
}

namespace readtest {

struct Item {
    std::string Name;
    int64_t Count = 0;
};

// Nothing here calls this by name: ReadMember reaches it for the elements of a std::vector<Item>,
// by lookup in Item's own namespace. It must therefore stay in the same namespace as Item.
core::Status ReadValue(const json::value& v, std::string_view field, Item& out) {
    // A null element arrives as an object without members, so both reads below leave Item at its
    // defaults, "" and 0.
    auto obj = VQ_TRY(helpers::AsObject(v, "Item"));
    VQ_TRY(helpers::ReadMember(*obj, "name", out.Name));
    VQ_TRY(helpers::ReadMember(*obj, "count", out.Count));
    return core::Ok();
}

}  // namespace readtest

TEST(JsonRead, MemberMatchingAndKinds) {
    // "Name" stands before "name" to show that an exact match wins over one that differs in case,
    // even when it comes later. "LIMIT" and "NAME" have no exact rival and are found ignoring
    // case.
    auto v = helpers::ParseJson(R"({
        "Name": "folded", "name": "exact", "LIMIT": 7, "unknown": {"deep": [1]},
        "flag": true, "ratio": 2, "tags": ["a", "b"], "items": [{"NAME": "i1", "count": 2}, null],
        "missing_opt": null, "opt": 5
    })");
    ASSERT_TRUE(v) << v.error().Message();
    auto obj = helpers::AsObject(*v, "Req");
    ASSERT_TRUE(obj);

    std::string name;
    int limit = 0;
    bool flag = false;
    double ratio = 0;
    // Starts filled to show that reading a list replaces the old elements instead of adding to
    // them.
    std::vector<std::string> tags{"old"};
    std::vector<readtest::Item> items;
    // missingOpt starts at 3 so that the test can see a JSON null clear it.
    std::optional<int> opt, missingOpt = 3;
    std::string untouched = "keep";
    EXPECT_TRUE(helpers::ReadMember(**obj, "name", name));
    EXPECT_TRUE(helpers::ReadMember(**obj, "limit", limit));
    EXPECT_TRUE(helpers::ReadMember(**obj, "flag", flag));
    EXPECT_TRUE(helpers::ReadMember(**obj, "ratio", ratio));
    EXPECT_TRUE(helpers::ReadMember(**obj, "tags", tags));
    EXPECT_TRUE(helpers::ReadMember(**obj, "items", items));
    EXPECT_TRUE(helpers::ReadMember(**obj, "opt", opt));
    EXPECT_TRUE(helpers::ReadMember(**obj, "missing_opt", missingOpt));
    // An absent member is no error and leaves its target alone, so a caller's preset value works
    // as the default.
    EXPECT_TRUE(helpers::ReadMember(**obj, "absent", untouched));
    EXPECT_EQ(name, "exact");
    EXPECT_EQ(limit, 7);
    EXPECT_TRUE(flag);
    EXPECT_EQ(ratio, 2.0);
    EXPECT_EQ(tags, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].Name, "i1");
    EXPECT_EQ(items[0].Count, 2);
    EXPECT_EQ(items[1].Name, "");  // null element: a zero record
    EXPECT_EQ(opt, 5);
    EXPECT_FALSE(missingOpt);
    EXPECT_EQ(untouched, "keep");
}

TEST(JsonRead, WrongKindsAndNumbersFail) {
    // Each member is wrong for the target it is read into below: by kind, by a fraction, or by
    // range, as 300 is for int8_t (at most 127) and -1 for uint32_t.
    auto v = helpers::ParseJson(
        R"({"s": 1, "i": "1", "f": 1.5, "e": 1e2, "big": 300, "neg": -1, "huge": 99999999999999999999, "b": 0})");
    ASSERT_TRUE(v);
    const auto& o = v->get_object();
    std::string s;
    int64_t i = 0;
    int8_t small = 0;
    uint32_t u = 0;
    bool b = false;
    std::vector<int> list;
    auto msg = [](const core::Status& st) { return st ? std::string("ok") : st.error().Message(); };
    EXPECT_EQ(msg(helpers::ReadMember(o, "s", s)), "json: cannot unmarshal number into field s of type string");
    EXPECT_EQ(msg(helpers::ReadMember(o, "i", i)), "json: cannot unmarshal string into field i of type int64");
    EXPECT_EQ(msg(helpers::ReadMember(o, "f", i)), "json: cannot unmarshal number 1.5 into field f of type int64");
    // The exponent form is refused for an integer although its value is whole; the message then
    // shows 100 and not the 1e2 of the input.
    EXPECT_EQ(msg(helpers::ReadMember(o, "e", i)), "json: cannot unmarshal number 100 into field e of type int64");
    EXPECT_EQ(msg(helpers::ReadMember(o, "big", small)), "json: cannot unmarshal number 300 into field big of type int8");
    EXPECT_EQ(msg(helpers::ReadMember(o, "neg", u)), "json: cannot unmarshal number -1 into field neg of type uint32");
    // Twenty nines exceed even the uint64_t maximum of 18446744073709551615. Only the failure is
    // checked, not its wording.
    EXPECT_FALSE(helpers::ReadMember(o, "huge", i));
    EXPECT_EQ(msg(helpers::ReadMember(o, "b", b)), "json: cannot unmarshal number into field b of type bool");
    EXPECT_EQ(msg(helpers::ReadMember(o, "s", list)), "json: cannot unmarshal number into field s of type array");

    auto arr = helpers::ParseJson("[1]");
    ASSERT_TRUE(arr);
    auto obj = helpers::AsObject(*arr, "Req");
    ASSERT_FALSE(obj);
    EXPECT_EQ(obj.error().Message(), "json: cannot unmarshal array into value of type Req");
    auto null = helpers::ParseJson("null");
    ASSERT_TRUE(null);
    // Null is accepted where an object is wanted and acts as one with no members, while the array
    // above is refused.
    ASSERT_TRUE(helpers::AsObject(*null, "Req"));
    EXPECT_TRUE((*helpers::AsObject(*null, "Req"))->empty());
}

TEST(JsonRead, KindNamesInBothVocabularies) {
    struct Case {
        json::value v;
        std::string go, prose;
    } cases[] = {
        {nullptr, "null", "null"},
        {true, "bool", "a boolean"},
        {1, "number", "a number"},
        {uint64_t{1} << 63, "number", "a number"},
        {1.5, "number", "a number"},
        {"x", "string", "a text"},
        {json::array{}, "array", "a list"},
        {json::object{}, "object", "a map"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helpers::KindName(c.v), c.go) << c.go;
        EXPECT_EQ(helpers::KindName(c.v, helpers::KindWords::Prose), c.prose) << c.go;
    }
}

TEST(JsonRead, ParseErrorsAndInvalidUtf8) {
    // Input that merely stops too soon, blank input included, gets a fixed message without an
    // offset.
    const std::pair<std::string, std::string> bad[] = {
        {"", "unexpected end of JSON input"},
        {"  ", "unexpected end of JSON input"},
        {R"({"a": [1, 2)", "unexpected end of JSON input"},
    };
    for (const auto& [in, msg] : bad) {
        auto r = helpers::ParseJson(in);
        ASSERT_FALSE(r) << in;
        EXPECT_EQ(r.error().Message(), msg) << in;
    }
    // Trailing text, single quotes, trailing commas and comments are all refused. Only the start
    // is compared, as the offset and reason vary with the input.
    for (std::string in : {"{} x", "{'a': 1}", "[1,]", "{\"a\":1,}", "// c\n{}"}) {
        auto r = helpers::ParseJson(in);
        ASSERT_FALSE(r) << in;
        EXPECT_EQ(r.error().Message().rfind("invalid JSON at offset ", 0), 0u) << r.error().Message();
    }
    // The largest double is about 1.8e308, so this must fail instead of turning into infinity.
    auto huge = helpers::ParseJson("[1e400]");
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().Message(), "invalid JSON: number out of range");
    auto ok = helpers::ParseJson(" {\"a\": 1} \n");
    ASSERT_TRUE(ok);

    // Bad bytes in keys and values are replaced, not refused, one U+FFFD (EF BF BD) for each: \xFF
    // gives one and \xC0\x80 gives two, the same count as when encoding.
    auto r = helpers::ParseJson("{\"k\xFF\": \"v\xC0\x80\"}");
    ASSERT_TRUE(r) << r.error().Message();
    const auto& o = r->get_object();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(std::string(o.begin()->key()), "k\xEF\xBF\xBD");
    EXPECT_EQ(std::string(o.begin()->value().get_string()), "v\xEF\xBF\xBD\xEF\xBF\xBD");

    // Nesting far deeper than Boost's default limit, as Go's decoder allows.
    std::string deep = std::string(500, '[') + std::string(500, ']');
    EXPECT_TRUE(helpers::ParseJson(deep));
}

namespace {

// Hands out its text a few bytes per read, then ends with `end` (core::ErrEOF by default).
class TrickleReader : public core::Reader {
public:
    TrickleReader(std::string text, size_t step, core::Error end = core::ErrEOF)
        : text_(std::move(text)), step_(step), end_(std::move(end)) {}
    core::Result<size_t> Read(char* buf, size_t n) override {
        // The end is reported by a call of its own, after the one that gave the last bytes; an
        // empty text ends on the first call.
        if (pos_ >= text_.size()) return core::Fail(end_);
        size_t k = std::min({n, step_, text_.size() - pos_});
        std::memcpy(buf, text_.data() + pos_, k);
        pos_ += k;
        return k;
    }

private:
    std::string text_;
    size_t step_;
    core::Error end_;
    size_t pos_ = 0;
};

}  // namespace

TEST(JsonRead, DecodeFirstValueOfAStream) {
    struct Case {
        std::string in;
        std::string want;  // the value compact and sorted, or "ERROR: <message>"
    };
    // The end of the stream gives "EOF" if only white space came before it, and "unexpected EOF"
    // once a value has begun. Text after a complete object is left alone, unlike in ParseJson,
    // which refuses it.
    const Case cases[] = {
        {R"({"a":1})", R"({"a":1})"},
        {" \n{\"a\": [1, 2.5]}  ", R"({"a":[1,2.5]})"},
        {R"({"a":1}{"a":2})", R"({"a":1})"},  // a second value is not read
        {R"({"a":1} garbage)", R"({"a":1})"},
        {"42", "42"},  // complete only at the end of the stream
        {"null", "null"},
        {"", "ERROR: EOF"},
        {" \r\n\t ", "ERROR: EOF"},
        {R"({"a": [1, 2)", "ERROR: unexpected EOF"},
        {R"({"a":)", "ERROR: unexpected EOF"},
        {"[1e400]", "ERROR: invalid JSON: number out of range"},
    };
    // One byte and three bytes split tokens at many places; 1 << 20 exceeds every input here, so
    // the text can come in a single read.
    for (size_t step : {size_t{1}, size_t{3}, size_t{1} << 20}) {
        for (const auto& c : cases) {
            // A reader is used up by one decode, so each case and step needs a new one.
            TrickleReader r(c.in, step);
            auto v = helpers::DecodeFirstValue(r);
            EXPECT_EQ(v ? enc(*v) : "ERROR: " + v.error().Message(), c.want) << c.in << " step " << step;
        }
    }
    TrickleReader bad("{'a': 1}", 2);
    auto v = helpers::DecodeFirstValue(bad);
    ASSERT_FALSE(v);
    // Offsets count from 0: the brace is at 0 and the single quote at 1.
    EXPECT_EQ(v.error().Message().rfind("invalid JSON at offset 1: ", 0), 0u) << v.error().Message();

    // A client that goes away mid-body: the stream's own error, as the caller must tell it apart.
    TrickleReader cut(R"({"a": )", 2, core::ErrUnexpectedEOF);
    auto gone = helpers::DecodeFirstValue(cut);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().Is(core::ErrUnexpectedEOF));
    // The table above compares only the text "EOF"; this checks that the error is still recognized
    // as core::ErrEOF, which lets a caller tell an empty stream from bad JSON.
    TrickleReader empty("", 1, core::ErrEOF);
    auto none = helpers::DecodeFirstValue(empty);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().Is(core::ErrEOF));
}
