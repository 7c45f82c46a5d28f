/*
 * Pins down the edge cases of the small string helpers: lower-casing, splitting, trimming and
 * reading line by line. Most checks run through tables of input and expected output; the line
 * splitter is also driven by hand, since its calls share one position in the text.
 */
#include <gtest/gtest.h>

#include "helpers/strings.h"

using vq::helpers::Lower;
using vq::helpers::Split;

TEST(Strings, LowerTouchesOnlyASCIILetters) {
    EXPECT_EQ(Lower("TRUE"), "true");
    // The characters @ [ ` { sit directly beside A-Z and a-z in ASCII, so a range check that is
    // off by one would change one of them.
    EXPECT_EQ(Lower("MixedCase-09_@[`{"), "mixedcase-09_@[`{");
    // Bytes of multi-byte characters pass unchanged.
    EXPECT_EQ(Lower("\xC3\x84Z"), "\xC3\x84z");
    EXPECT_EQ(Lower(""), "");
}

// The piece count is the separator count plus one: "a,,b," has three commas and gives four pieces,
// the last one empty.
TEST(Strings, SplitKeepsEveryEmptyPiece) {
    struct Case {
        std::string in;
        std::vector<std::string> want;
    } cases[] = {
        {"", {""}},
        {"a", {"a"}},
        {"a,b,c", {"a", "b", "c"}},
        {",", {"", ""}},
        {"a,,b,", {"a", "", "b", ""}},
        {",a", {"", "a"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Split(c.in, ','), c.want) << c.in;
    EXPECT_EQ(Split("root:x:0:0::/root:/bin/sh", ':').size(), 7u);
}

TEST(Strings, TrimCutsOnlyTheGivenBytesAtBothEnds) {
    using vq::helpers::Trim;
    using vq::helpers::TrimSpace;
    struct Case {
        std::string in, cut, want;
    } cases[] = {
        {"  a b \t", " \t", "a b"},
        {"\ra\r", " \t", "\ra\r"},
        {"\ra\r", " \t\r", "a"},
        {" \t ", " \t", ""},
        {"", " ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Trim(c.in, c.cut), c.want) << c.in;
    EXPECT_EQ(TrimSpace("\v\f x y\r\n"), "x y");
    EXPECT_EQ(TrimSpace(" \r\n"), "");
}

TEST(Strings, LineSplitterGivesEveryLineAndKeepsCarriageReturns) {
    // A newline ends a line and does not open another, so "a\n" is one line and "\n\n" is two
    // empty ones.
    struct Case {
        std::string in;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\nb", {"a", "b"}},
        {"\n\n", {"", ""}},
        {"a\r\nb\r", {"a\r", "b\r"}},
    };
    for (const auto& c : cases) {
        vq::helpers::LineSplitter s(c.in);
        std::vector<std::string> got;
        while (auto line = s.Next()) got.emplace_back(*line);
        EXPECT_EQ(got, c.lines) << c.in;
    }
    // Rest() does not move the position, so the following Next() still returns "two". Skip(2) then
    // drops the two spaces, and a skip beyond the end stops there.
    vq::helpers::LineSplitter s("one\ntwo\n  three");
    EXPECT_EQ(s.NextWithEnd().value(), "one\n");
    EXPECT_EQ(s.Rest(), "two\n  three");
    EXPECT_EQ(s.Next().value(), "two");
    s.Skip(2);
    EXPECT_EQ(s.NextWithEnd().value(), "three");
    EXPECT_FALSE(s.Next());
    s.Skip(10);
    EXPECT_EQ(s.Rest(), "");
}
