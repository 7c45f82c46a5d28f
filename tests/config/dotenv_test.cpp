/*
 * Checks how dotenv text becomes an ordered list of names and values, and how loading a file
 * changes the process environment. The first two tests give text straight to ParseDotenv and
 * compare the entries or the error; the other two go through LoadEnvFile with paths in a scratch
 * directory and read the result back with getenv. The environment belongs to the whole process, so
 * a test puts its variables into a known state through an EnvGuard before it loads.
 */
#include "config/dotenv.h"

#include <gtest/gtest.h>

#include "helpers.h"

using namespace vq;
using namespace vq::config;
using vq::config::testing::EnvGuard;
using vq::config::testing::ScratchDir;

namespace {

TEST(Dotenv, ParsesTheAcceptedForms) {
    const char* text =
        "# leading comment\n"
        "\n"
        "PLAIN=value\n"
        "  SPACED = padded value   \n"
        "export EXPORTED=yes\n"
        "INLINE=abc # a comment\n"
        "HASH=a#b\n"
        "EMPTY=\n"
        "DQ=\"a \\\"quoted\\\" \\\\ line\\nnext\\tTab\\x\"\n"
        "SQ='raw \\n #kept'\n"
        "DQCOMMENT=\"v\"   # after quotes\n"
        "CRLF=dos\r\n"
        "MULTI=\"one\n"
        "two\"\n"
        "EQ=a=b=c\n"
        "dotted.key=1\n"
        "export=plain name\n"
        "PLAIN=again\n";
    auto r = ParseDotenv(text);
    ASSERT_TRUE(r) << r.error().Message();
    // A # opens a comment only after a space, so a#b stays whole. Double quotes turn \n and \t
    // into the characters but leave the unknown \x alone; single quotes change nothing. The first
    // = splits the line, and export is a prefix only when a name follows it.
    DotenvEntries want = {
        {"PLAIN", "again"},  // a repeated name keeps its first place and its last value
        {"SPACED", "padded value"},
        {"EXPORTED", "yes"},
        {"INLINE", "abc"},
        {"HASH", "a#b"},
        {"EMPTY", ""},
        {"DQ", "a \"quoted\" \\ line\nnext\tTab\\x"},
        {"SQ", "raw \\n #kept"},
        {"DQCOMMENT", "v"},
        {"CRLF", "dos"},
        {"MULTI", "one\ntwo"},
        {"EQ", "a=b=c"},
        {"dotted.key", "1"},
        {"export", "plain name"},
    };
    EXPECT_EQ(*r, want);
}

TEST(Dotenv, ErrorsNameTheLineAndNeverTheValue) {
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"A=1\nNOEQUALS secret-value\n", "line 2: expected \"=\" after the variable name"},
        {"A=1\n\nB=\"secret-value\n", "line 3: unterminated quoted value"},
        {"A='secret-value", "line 1: unterminated quoted value"},
        {"A=\"x\" secret-value\n", "line 1: unexpected text after the closing quote"},
        {"=secret-value\n", "line 1: expected a variable name"},
    };
    for (const auto& c : cases) {
        auto r = ParseDotenv(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().Message(), c.want);
        EXPECT_EQ(r.error().Message().find("secret-value"), std::string::npos);
    }
}

TEST(Dotenv, LoadKeepsVariablesThatAreAlreadySet) {
    ScratchDir dir;
    EnvGuard env;
    // The file offers a value for all three names, so what differs afterwards comes from these
    // starting states: set, set but empty, and not set.
    env.Set("VQ_T_PRESET", "from-process").Set("VQ_T_PRESET_EMPTY", "").Unset("VQ_T_NEW");
    auto path = dir.write("test.env", "VQ_T_PRESET=from-file\nVQ_T_PRESET_EMPTY=from-file\nVQ_T_NEW=from-file\n");
    ASSERT_TRUE(LoadEnvFile(path));
    EXPECT_STREQ(getenv("VQ_T_PRESET"), "from-process");
    EXPECT_STREQ(getenv("VQ_T_PRESET_EMPTY"), "");  // set, though empty: still wins
    EXPECT_STREQ(getenv("VQ_T_NEW"), "from-file");
}

TEST(Dotenv, LoadErrors) {
    ScratchDir dir;
    // An empty path counts as a file that does not exist, so a caller can handle both alike.
    for (std::string path : {std::string(), dir / "missing.env"}) {
        auto st = LoadEnvFile(path);
        ASSERT_FALSE(st);
        EXPECT_TRUE(core::Is(st.error(), core::ErrNotExist)) << st.error().Message();
    }

    auto st = LoadEnvFile(dir.path());  // a directory opens but cannot be read
    ASSERT_FALSE(st);
    EXPECT_FALSE(core::Is(st.error(), core::ErrNotExist));
    EXPECT_EQ(st.error().Message(), "read " + dir.path() + ": Is a directory");

    // A file that does not parse sets none of its variables, not even those before the fault.
    EnvGuard env;
    env.Unset("VQ_T_BEFORE_FAULT");
    auto bad = dir.write("bad.env", "VQ_T_BEFORE_FAULT=1\nbroken line\n");
    st = LoadEnvFile(bad);
    ASSERT_FALSE(st);
    EXPECT_FALSE(core::Is(st.error(), core::ErrNotExist));
    EXPECT_EQ(getenv("VQ_T_BEFORE_FAULT"), nullptr);
}

}  // namespace
