/*
 * Turns a connection string, either a plain path or a "file:" URI with options after "?", into
 * ConnOptions, and builds such a URI from a path. ParseConnString first separates path and query,
 * then splits the query into decoded pairs and looks up each known option by name or alias.
 * Options that are absent leave the defaults of ConnOptions alone, unknown ones are ignored, and
 * the first bad value ends the parse with an error that quotes it as given.
 */
#include "db/sql/options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "helpers/strings.h"

namespace vq::db::sql {

namespace {

// Returns -1 for anything but a hex digit, which unescape relies on to recognise a malformed
// escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding as SQLite applies it to URI file names; "+" in the query means a blank.
std::string unescape(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // A "%" without two hex digits after it is copied as it stands: "%41" becomes "A" (4 * 16
        // + 1 = 65), while "a%4" and "%zz" stay unchanged.
        if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::string upper(std::string s) {
    // The unsigned char parameter matters: std::toupper is undefined for the negative values a
    // plain char may hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// An empty or unknown word gives nullopt, which the caller reports as an invalid value.
std::optional<bool> parseBool(const std::string& v) {
    std::string l = helpers::Lower(v);
    if (l == "1" || l == "yes" || l == "true" || l == "on") return true;
    if (l == "0" || l == "no" || l == "false" || l == "off") return false;
    return std::nullopt;
}

struct Param {
    std::string key;
    std::string value;
};

// Splits at "&" and at the first "=" before decoding, so an encoded "%26" or "%3d" stays part of
// its key or value. Empty items, as in "a=1&&b=2", are dropped, and a key without "=" gets an
// empty value.
std::vector<Param> parseQuery(std::string_view q) {
    std::vector<Param> out;
    while (!q.empty()) {
        size_t amp = q.find('&');
        std::string_view item = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
        if (item.empty()) continue;
        size_t eq = item.find('=');
        Param p;
        p.key = unescape(item.substr(0, eq), true);
        if (eq != std::string_view::npos) p.value = unescape(item.substr(eq + 1), true);
        out.push_back(std::move(p));
    }
    return out;
}

// The first value given under the first name, else under the alias.
const std::string* get(const std::vector<Param>& ps, std::string_view a, std::string_view b = {}) {
    for (const auto& p : ps)
        if (p.key == a) return &p.value;
    if (!b.empty())
        for (const auto& p : ps)
            if (p.key == b) return &p.value;
    return nullptr;
}

}  // namespace

core::Result<ConnOptions> ParseConnString(std::string_view s) {
    ConnOptions o;
    bool isURI = s.starts_with("file:");
    size_t q = s.find('?');
    std::string_view query;
    std::string_view head = s;
    // A "?" as the very first character starts no query; the whole string is then the path.
    if (q != std::string_view::npos && q >= 1) {
        query = s.substr(q + 1);
        if (size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
        head = s.substr(0, q);
    }
    // A plain path loses its option string; a URI keeps it, SQLite reads "mode" and ignores the
    // underscore options that this layer applies itself.
    o.uri = isURI ? std::string(s) : std::string(head);

    if (isURI) {
        std::string_view p = head.substr(5);
        if (size_t hash = p.find('#'); hash != std::string_view::npos) p = p.substr(0, hash);
        if (p.starts_with("//")) {
            size_t slash = p.find('/', 2);
            p = slash == std::string_view::npos ? std::string_view{} : p.substr(slash);
        }
        o.path = unescape(p, false);
    } else {
        o.path = std::string(head);
    }
    // An empty path marks a database without a file. GroupCommit tests for that before it defers
    // the log's sync.
    if (o.path == ":memory:") o.path.clear();

    auto params = parseQuery(query);
    // Only a URI has its mode read; on a plain path the parameter has no effect.
    if (isURI)
        if (const auto* m = get(params, "mode")) o.mode = *m;
    if (o.mode == "memory") o.path.clear();

    if (const auto* v = get(params, "_journal_mode", "_journal")) {
        std::string j = upper(*v);
        if (j != "DELETE" && j != "TRUNCATE" && j != "PERSIST" && j != "MEMORY" && j != "WAL" && j != "OFF")
            return core::Fail(fmt::format("Invalid _journal: {}, expecting value of 'DELETE TRUNCATE PERSIST MEMORY WAL OFF'", *v));
        // Stored in upper case, since GroupCommit compares it with "WAL" exactly.
        o.journalMode = j;
    }
    if (const auto* v = get(params, "_synchronous", "_sync")) {
        std::string u = upper(*v);
        if (u == "0" || u == "OFF") o.synchronous = 0;
        else if (u == "1" || u == "NORMAL") o.synchronous = 1;
        else if (u == "2" || u == "FULL") o.synchronous = 2;
        else if (u == "3" || u == "EXTRA") o.synchronous = 3;
        else return core::Fail(fmt::format("Invalid _synchronous: {}, expecting value of 'OFF NORMAL FULL EXTRA'", *v));
    }
    if (const auto* v = get(params, "_txlock")) {
        std::string l = helpers::Lower(*v);
        if (l == "immediate") o.beginStatement = "BEGIN IMMEDIATE";
        else if (l == "exclusive") o.beginStatement = "BEGIN EXCLUSIVE";
        else if (l == "deferred") o.beginStatement = "BEGIN";
        else return core::Fail(fmt::format("Invalid _txlock: {}", *v));
    }
    if (const auto* v = get(params, "_busy_timeout", "_timeout")) {
        long long ms = 0;
        auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), ms);
        // The whole value must be a number from 0 to 2147483647, so that it fits the int: "5000ms"
        // fails because parsing stops early, and an empty value fails as no number.
        if (ec != std::errc() || ptr != v->data() + v->size() || ms < 0 || ms > INT32_MAX)
            return core::Fail(fmt::format("Invalid _busy_timeout: {}", *v));
        o.busyTimeoutMs = static_cast<int>(ms);
    }
    if (const auto* v = get(params, "_foreign_keys", "_fk")) {
        auto b = parseBool(*v);
        if (!b) return core::Fail(fmt::format("Invalid _foreign_keys: {}, expecting boolean value of '0 1 false true no yes off on'", *v));
        o.foreignKeys = *b;
    }
    return o;
}

// Escapes just the characters that would change how the URI is split or decoded. "a#1.db" becomes
// "file:a%231.db", which ParseConnString reads back as the path "a#1.db".
std::string FileURI(std::string_view path) {
    std::string out = "file:";
    for (char c : path) {
        // "%" has to be escaped too, or a file really named "a%41" would be decoded to "aA".
        if (c == '%') out += "%25";
        else if (c == '?') out += "%3f";
        else if (c == '#') out += "%23";
        else out += c;
    }
    return out;
}

}  // namespace vq::db::sql
