// The connections' own LIKE against SQLite's: the same answer for every pattern and text (random
// ones over the characters that its rules treat apart), the same rules around the match, and a
// match that ends when asked, inside one long row.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "core/context.h"
#include "db/sql/db.h"
#include "db/sql/like.h"
#include "support/scratch.h"

using namespace vq;
using namespace vq::db::sql;
using vq::core::Context;

namespace {

// SQLite's own LIKE, on a connection of the library that nothing here registered a function on.
class BuiltinLike {
public:
    BuiltinLike() {
        EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
        EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT ?2 LIKE ?1", -1, &st_, nullptr), SQLITE_OK);
    }
    ~BuiltinLike() {
        sqlite3_finalize(st_);
        sqlite3_close(db_);
    }
    // 1, 0, or nothing for NULL.
    std::optional<int> operator()(const std::string& pattern, const std::string& text) {
        sqlite3_reset(st_);
        sqlite3_bind_text(st_, 1, pattern.data(), static_cast<int>(pattern.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(st_, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st_), SQLITE_ROW);
        if (sqlite3_column_type(st_, 0) == SQLITE_NULL) return std::nullopt;
        return sqlite3_column_int(st_, 0);
    }

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* st_ = nullptr;
};

std::shared_ptr<DB> openDB(const vqtest::ScratchDir& dir) {
    auto db = DB::Open("file:" + (dir / "l.db") + "?mode=rwc");
    EXPECT_TRUE(db) << db.error().Message();
    return *db;
}

int ours(DB& db, const std::string& pattern, const std::string& text) {
    int64_t v = -1;
    auto st = db.QueryRow(Context::Background(), "SELECT ? LIKE ?", text, pattern).Scan(v);
    EXPECT_TRUE(st) << st.error().Message();
    return static_cast<int>(v);
}

bool matches(const std::string& pattern, const std::string& text) {
    auto r = LikeMatch(reinterpret_cast<const unsigned char*>(pattern.c_str()),
                       reinterpret_cast<const unsigned char*>(text.c_str()), nullptr, nullptr);
    EXPECT_NE(r, LikeOutcome::Stopped);
    return r == LikeOutcome::Match;
}

}  // namespace

// Pieces that the match treats apart: the two wildcards, letters in both cases, a character
// that only looks like a wildcard, multi-byte characters in both cases (never folded), and bytes
// that are not UTF-8 (a lone continuation byte, a leading byte with nothing after it, 0xff).
TEST(Like, AnswersAsSQLiteDoesForAnyPatternAndText) {
    const std::vector<std::string> pieces = {"a",        "A",    "b",    "B",        "%",    "_",
                                             "[",        "\\",   "z",    "\xc3\xa9", "\xc3\x89", "\xe2\x82\xac",
                                             "\xf0\x9f\x98\x80", "\x80", "\xc3", "\xff", "\xed\xa0\x80"};
    BuiltinLike builtin;
    vqtest::ScratchDir dir;
    auto db = openDB(dir);
    std::mt19937 rng(20261218);
    auto draw = [&](size_t most, bool wildcards) {
        std::string s;
        size_t n = std::uniform_int_distribution<size_t>(0, most)(rng);
        for (size_t i = 0; i < n; ++i) {
            const std::string& p = pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)];
            if (!wildcards && (p == "%" || p == "_")) continue;
            s += p;
        }
        return s;
    };
    int matched = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string pattern = draw(8, true), text = draw(12, i % 2 == 0);
        SCOPED_TRACE(testing::Message() << "pattern '" << pattern << "' text '" << text << "'");
        auto want = builtin(pattern, text);
        ASSERT_TRUE(want.has_value());
        ASSERT_EQ(matches(pattern, text), *want == 1);
        if (i % 10 == 0) {
            ASSERT_EQ(ours(*db, pattern, text), *want);
        }
        matched += *want;
    }
    EXPECT_GT(matched, 200);  // the cases are not all misses

    // Cases by hand, as the search's filters use them.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"%a_c%", "xxABCxx"}, {"%100%%", "100% sure"}, {"%é%", "CAFÉ"}, {"%É%", "CAFÉ"}, {"%%", ""},
        {"%_%", ""},           {"_", "é"},              {"__", "é"},      {"%abc", "abcabc"}, {"a%b%c", "aXbYc"},
    };
    for (const auto& [pattern, text] : cases) {
        SCOPED_TRACE(pattern + " / " + text);
        EXPECT_EQ(matches(pattern, text), *builtin(pattern, text) == 1);
        EXPECT_EQ(ours(*db, pattern, text), *builtin(pattern, text));
    }
}

// NULL, blobs, numbers, a text with a NUL (read up to it), the pattern length limit and the
// ESCAPE form, which stays SQLite's own.
TEST(Like, KeepsSQLiteRulesAroundTheMatch) {
    vqtest::ScratchDir dir;
    auto db = openDB(dir);
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    auto builtin = [&](const std::string& q) {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(raw, q.c_str(), -1, &st, nullptr), SQLITE_OK) << q;
        int rc = sqlite3_step(st);
        std::string out = rc == SQLITE_ROW ? (sqlite3_column_type(st, 0) == SQLITE_NULL
                                                  ? std::string("NULL")
                                                  : std::to_string(sqlite3_column_int(st, 0)))
                                           : std::string(sqlite3_errmsg(raw));
        sqlite3_finalize(st);
        return out;
    };
    auto mine = [&](const std::string& q) {
        std::optional<int64_t> v;
        auto st = db->QueryRow(Context::Background(), q).Scan(v);
        if (!st) return st.error().Message();
        return v ? std::to_string(*v) : std::string("NULL");
    };
    const std::string longPattern = "'" + std::string(50001, 'a') + "'";
    for (const std::string& q : std::vector<std::string>{
             "SELECT NULL LIKE 'a'", "SELECT 'a' LIKE NULL", "SELECT x'61' LIKE 'a'", "SELECT 'a' LIKE x'61'",
             "SELECT 123 LIKE '1%'", "SELECT 1.5 LIKE '1._'", "SELECT 'ab' || char(0) || 'cd' LIKE 'ab'",
             "SELECT 'a%c' LIKE 'a\\%c' ESCAPE '\\'", "SELECT 'abc' LIKE 'a\\%c' ESCAPE '\\'",
             "SELECT 'abc' NOT LIKE '%B%'", "SELECT 'a' LIKE " + longPattern,
             "SELECT 'a' LIKE '" + std::string(50000, '%') + "'"}) {
        SCOPED_TRACE(q.substr(0, 80));
        EXPECT_EQ(mine(q).find(builtin(q)) != std::string::npos, true) << mine(q) << " vs " << builtin(q);
    }
    sqlite3_close(raw);
}

// Asked every kLikeStopEvery units; a yes ends the match at once, here inside a match that would
// compare some 2 * 10^10 characters.
TEST(Like, EndsWhenItsStopSaysSo) {
    const std::string text(1 << 20, 'a');
    const std::string pattern = "%" + std::string(20000, 'a') + "b%";
    int asked = 0;
    auto stop = [](void* arg) { return ++*static_cast<int*>(arg) == 3; };
    auto r = LikeMatch(reinterpret_cast<const unsigned char*>(pattern.c_str()),
                       reinterpret_cast<const unsigned char*>(text.c_str()), stop, &asked);
    EXPECT_EQ(r, LikeOutcome::Stopped);
    EXPECT_EQ(asked, 3);

    // The same with a character beyond ASCII after the "%", which is looked for otherwise.
    std::string wide;
    for (int i = 0; i < (1 << 19); ++i) wide += "\xc3\xa9";
    std::string widePattern = "%";
    for (int i = 0; i < 10000; ++i) widePattern += "\xc3\xa9";
    widePattern += "b%";
    asked = 0;
    EXPECT_EQ(LikeMatch(reinterpret_cast<const unsigned char*>(widePattern.c_str()),
                        reinterpret_cast<const unsigned char*>(wide.c_str()), stop, &asked),
              LikeOutcome::Stopped);
    EXPECT_EQ(asked, 3);

    // A match that is answered before its first question is never asked.
    asked = 0;
    EXPECT_EQ(LikeMatch(reinterpret_cast<const unsigned char*>("%b%"), reinterpret_cast<const unsigned char*>("abc"),
                        stop, &asked),
              LikeOutcome::Match);
    EXPECT_EQ(asked, 0);
}
