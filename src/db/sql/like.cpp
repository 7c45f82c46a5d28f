#include "db/sql/like.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstring>

namespace vq::db::sql {

namespace {

// patternCompare's answers: no match here, but a "%" further left may still find one; or no
// match anywhere, whatever a "%" further left tries.
enum Answer : int { kMatch = 0, kNoMatch = 1, kNoWildcardMatch = 2, kStopped = 3 };

constexpr uint32_t kMatchAll = '%';
constexpr uint32_t kMatchOne = '_';

// sqlite3Utf8Trans1: the value bits of a leading byte from 0xc0 up.
constexpr unsigned char kUtf8Trans1[64] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

// sqlite3Utf8Read: one character, any run of continuation bytes after a leading byte taken
// into it; an overlong form, a surrogate or U+FFFE/U+FFFF reads as U+FFFD. A NUL is read as 0
// and passed like any byte.
inline uint32_t utf8Read(const unsigned char*& z) {
    uint32_t c = *z++;
    if (c >= 0xc0) {
        c = kUtf8Trans1[c - 0xc0];
        while ((*z & 0xc0) == 0x80) c = (c << 6) + (0x3f & *z++);
        if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
    }
    return c;
}

// Utf8Read of func.c: the one-byte case inline.
inline uint32_t read(const unsigned char*& z) { return z[0] < 0x80 ? *z++ : utf8Read(z); }

// sqlite3Tolower and sqlite3Toupper of a character below 0x80.
inline char lower(uint32_t c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c); }
inline char upper(uint32_t c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : static_cast<char>(c); }

class Matcher {
public:
    Matcher(LikeStop stop, void* arg) : stop_(stop), arg_(arg) {}

    // patternCompare for LIKE without ESCAPE (matchOther 0: no character of a pattern escapes,
    // and "[" is an ordinary character), with the work counted.
    int compare(const unsigned char* pattern, const unsigned char* text) {
        uint32_t c, c2;
        while ((c = read(pattern)) != 0) {
            if (spend(1)) return kStopped;
            if (c == kMatchAll) {
                // Every further "%" and "_" of the run: each "_" takes one character of the text.
                while ((c = read(pattern)) == kMatchAll || c == kMatchOne)
                    if (c == kMatchOne && utf8Read(text) == 0) return kNoWildcardMatch;
                if (c == 0) return kMatch;  // a "%" at the end matches the rest
                // Where the character after the run stands in the text, the rest is tried.
                if (c < 0x80) {
                    const char stops[3] = {upper(c), lower(c), 0};
                    for (;;) {
                        size_t skipped = std::strcspn(reinterpret_cast<const char*>(text), stops);
                        if (spend(1 + skipped / 64)) return kStopped;
                        text += skipped;
                        if (text[0] == 0) break;
                        ++text;
                        int r = compare(pattern, text);
                        if (r != kNoMatch) return r;
                    }
                } else {
                    // Counted 64 characters at a time: on a text mostly below 0x80 this loop is
                    // the whole match, and a count per character made it half as slow again.
                    unsigned counted = 0;
                    while ((c2 = read(text)) != 0) {
                        if ((++counted & 63) == 0 && spend(64)) return kStopped;
                        if (c2 != c) continue;
                        int r = compare(pattern, text);
                        if (r != kNoMatch) return r;
                    }
                }
                return kNoWildcardMatch;
            }
            c2 = read(text);
            if (c == c2) continue;
            if (c < 0x80 && c2 < 0x80 && lower(c) == lower(c2)) continue;
            if (c == kMatchOne && c2 != 0) continue;
            return kNoMatch;
        }
        return *text == 0 ? kMatch : kNoMatch;
    }

private:
    // True when the match is to end: asked once every kLikeStopEvery units.
    bool spend(size_t units) {
        if (stopped_) return true;
        if (units < left_) {
            left_ -= static_cast<unsigned>(units);
            return false;
        }
        left_ = kLikeStopEvery;
        stopped_ = stop_ && stop_(arg_);
        return stopped_;
    }

    LikeStop stop_;
    void* arg_;
    unsigned left_ = kLikeStopEvery;
    bool stopped_ = false;
};

struct LikeHook {
    LikeStop stop;
    void* arg;
};

bool blobsNeverMatch() {
    static const bool never = sqlite3_compileoption_used("LIKE_DOESNT_MATCH_BLOBS") != 0;
    return never;
}

// likeFunc of func.c for like(pattern, text).
void likeFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (blobsNeverMatch() &&
        (sqlite3_value_type(argv[0]) == SQLITE_BLOB || sqlite3_value_type(argv[1]) == SQLITE_BLOB)) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    int patternBytes = sqlite3_value_bytes(argv[0]);
    if (patternBytes > sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
        sqlite3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
        return;
    }
    const unsigned char* pattern = sqlite3_value_text(argv[0]);
    const unsigned char* text = sqlite3_value_text(argv[1]);
    if (!pattern || !text) return;  // NULL
    const auto* hook = static_cast<const LikeHook*>(sqlite3_user_data(ctx));
    switch (LikeMatch(pattern, text, hook->stop, hook->arg)) {
        case LikeOutcome::Match: sqlite3_result_int(ctx, 1); break;
        case LikeOutcome::NoMatch: sqlite3_result_int(ctx, 0); break;
        case LikeOutcome::Stopped: sqlite3_result_error_code(ctx, SQLITE_INTERRUPT); break;
    }
}

}  // namespace

LikeOutcome LikeMatch(const unsigned char* pattern, const unsigned char* text, LikeStop stop, void* arg) {
    Matcher m(stop, arg);
    switch (m.compare(pattern, text)) {
        case kMatch: return LikeOutcome::Match;
        case kStopped: return LikeOutcome::Stopped;
        default: return LikeOutcome::NoMatch;
    }
}

int RegisterLike(sqlite3* db, LikeStop stop, void* arg) {
    auto* hook = new LikeHook{stop, arg};
    // Deterministic and innocuous as SQLite's own: the answer depends on the arguments alone.
    return sqlite3_create_function_v2(db, "like", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, hook,
                                      likeFunction, nullptr, nullptr,
                                      [](void* p) { delete static_cast<LikeHook*>(p); });
}

}  // namespace vq::db::sql
