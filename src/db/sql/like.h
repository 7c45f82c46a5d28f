// SQLite's LIKE without ESCAPE, as the service's connections run it: the two-argument like()
// function, with the match of SQLite 3.40's own (patternCompare of func.c: "%" any run of
// characters, "_" one character, letters of the ASCII range without regard to case, nothing
// else folded, the texts read up to their first NUL), that asks as it goes whether to stop.
//
// SQLite looks at a statement's interrupt and progress handler only between the steps of its
// program, and one step holds the whole match of one row: for a pattern of m bytes against a
// text of n the built-in match may compare n times m characters (a 1 MiB subject against a
// 20,000-byte pattern took a minute). This one asks the connection's watched contexts every few
// thousand characters, so a match ends within microseconds of its statement's context.
#pragma once

struct sqlite3;

namespace vq::db::sql {

enum class LikeOutcome {
    Match,
    NoMatch,
    Stopped,  // stop said yes before the answer was known
};

// Says whether the match should end now; called with its argument.
using LikeStop = bool (*)(void* arg);

// How many units of work (characters compared, or 64 bytes skipped while looking for the
// character after a "%") a match does between two calls of its stop function.
inline constexpr unsigned kLikeStopEvery = 4096;

// Whether text matches pattern as `text LIKE pattern` does. Both are NUL-terminated, as SQLite
// hands texts to a function; each ends at its first NUL. stop may be null (never stop).
LikeOutcome LikeMatch(const unsigned char* pattern, const unsigned char* text, LikeStop stop, void* arg);

// Replaces the connection's like(pattern, text) by the one above. SQLite's rules around the
// match stay: a NULL gives NULL, a blob matches nothing when the library was built so
// (LIKE_DOESNT_MATCH_BLOBS), and a pattern longer than the connection's LIKE pattern limit fails
// with "LIKE or GLOB pattern too complex". When stop says yes the statement fails with
// SQLITE_INTERRUPT. The three-argument form (with ESCAPE) stays SQLite's own.
int RegisterLike(sqlite3* db, LikeStop stop, void* arg);

}  // namespace vq::db::sql
