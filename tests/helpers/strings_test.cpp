#include <gtest/gtest.h>

#include "helpers/strings.h"

using vq::helpers::Lower;
using vq::helpers::Split;

TEST(Strings, LowerTouchesOnlyASCIILetters) {
    EXPECT_EQ(Lower("TRUE"), "true");
    EXPECT_EQ(Lower("MixedCase-09_@[`{"), "mixedcase-09_@[`{");
    // Bytes of multi-byte characters pass unchanged.
    EXPECT_EQ(Lower("\xC3\x84Z"), "\xC3\x84z");
    EXPECT_EQ(Lower(""), "");
}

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
