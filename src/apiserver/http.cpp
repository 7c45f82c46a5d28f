/*
 * Splits a request target into path, route path and query, decodes query pairs, keeps header
 * fields in a list, and formats dates. ParseRequestTarget fills the path fields of a Request from
 * its requestURI, so it has to run before routing or Request::Query looks at them. Both it and
 * ParseQuery decode through unescape, which rejects the whole text on one bad escape; the first
 * then fails the request, while the second drops only that pair. Lookups of absent names give
 * empty results, not errors.
 */
#include "apiserver/http.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "helpers/http_client.h"

namespace vq::apiserver {

namespace {

int unhex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; "+" becomes a blank only in query components.
std::optional<std::string> unescape(std::string_view s, bool query) {
    // Decoding is a single pass, so "%2541" gives "%41" and not "A". The result may hold any byte,
    // zero included.
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // Two digits must follow: "%4" has size 2, so 0 + 2 >= 2 fails, while "%41" has size 3
            // and gives 4 * 16 + 1 = 65, "A".
            if (i + 2 >= s.size()) return std::nullopt;
            int h = unhex(s[i + 1]), l = unhex(s[i + 2]);
            if (h < 0 || l < 0) return std::nullopt;
            out += static_cast<char>(h * 16 + l);
            i += 2;
        } else if (c == '+' && query) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// Whether a path byte is written escaped in the canonical form of a path.
bool shouldEscapeInPath(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
    switch (c) {
        case '-': case '_': case '.': case '~':
        case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
            return false;
        default:
            return true;
    }
}

std::string escapePath(std::string_view s) {
    // Upper-case digits matter to ParseRequestTarget, which compares this output byte for byte: a
    // path sent with "%c3" differs from "%C3" and is then routed as sent.
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    // Taken as unsigned so that bytes from 0x80 up give a table index of 0 to 15; a negative char
    // would index before the table.
    for (unsigned char c : s) {
        if (shouldEscapeInPath(c)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace


std::string Headers::Get(std::string_view name) const {
    for (const auto& [k, v] : fields_)
        if (EqualFold(k, name)) return v;
    return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : fields_)
        if (EqualFold(k, name)) out.push_back(v);
    return out;
}

bool Headers::Has(std::string_view name) const {
    for (const auto& [k, v] : fields_)
        if (EqualFold(k, name)) return true;
    return false;
}

void Headers::Set(std::string name, std::string value) {
    // The old fields go first, while name still holds its text; the new one lands at the end of
    // the list, not in the old place.
    Del(name);
    fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
    std::erase_if(fields_, [&](const auto& kv) { return EqualFold(kv.first, name); });
}

std::string FirstValue(const QueryValues& q, const std::string& name) {
    auto it = q.find(name);
    return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

QueryValues ParseQuery(std::string_view q) {
    QueryValues out;
    while (!q.empty()) {
        size_t amp = q.find('&');
        // Pairs are cut before anything is decoded, so "a=1%262" stays one pair with the value
        // "1&2". Without a further "&", substr takes all that is left.
        std::string_view pair = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        size_t eq = pair.find('=');
        auto key = unescape(pair.substr(0, eq), true);
        // A pair without "=" counts as a name with an empty value, and only the first "=" splits:
        // "a=b=c" gives "b=c".
        auto value = unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
        if (!key || !value) continue;
        out[*key].push_back(std::move(*value));
    }
    return out;
}

core::Result<std::string> ReadAll(core::Reader& body, size_t limit) {
    std::string out;
    char buf[16384];
    for (;;) {
        auto got = body.Read(buf, sizeof buf);
        if (!got) {
            if (got.error().Is(core::ErrEOF)) return out;
            return core::Fail(got.error());
        }
        size_t n = *got;
        // Checked before the append, so the string never outgrows the limit; a body of exactly
        // limit bytes passes. On failure the bytes read so far are gone from the body.
        if (out.size() + n > limit) return core::Fail("http: request body too large");
        out.append(buf, n);
    }
}

std::string Request::URLParam(std::string_view name) const {
    for (const auto& [k, v] : params)
        if (k == name) return v;
    return {};
}

std::string_view StatusText(int status) { return helpers::StatusText(status); }

core::Status ParseRequestTarget(Request& r) {
    // A view into requestURI, which must stay unchanged until the parts have been copied out.
    std::string_view t = r.requestURI;
    if (t.empty()) return core::Fail("invalid request URI: empty");
    if (t == "*") {
        r.path = r.routePath = "*";
        r.rawQuery.clear();
        return core::Ok();
    }
    if (t[0] != '/') {
        // The absolute form "scheme://authority/path?query".
        size_t scheme = t.find("://");
        if (scheme == std::string_view::npos || scheme == 0) return core::Fail("invalid request URI");
        t.remove_prefix(scheme + 3);
        size_t slash = t.find_first_of("/?");
        t = slash == std::string_view::npos ? std::string_view{} : t.substr(slash);
    }
    size_t qm = t.find('?');
    std::string_view rawPath = t.substr(0, qm);
    r.rawQuery = qm == std::string_view::npos ? std::string{} : std::string(t.substr(qm + 1));
    auto decoded = unescape(rawPath, false);
    if (!decoded) return core::Fail("invalid URL escape in request URI");
    r.path = *decoded;
    // When the client escaped bytes that need no escape (or "/" inside a segment), the
    // routes see the path as sent, so that an escaped "/" never splits a segment.
    r.routePath = escapePath(r.path) == rawPath ? r.path : std::string(rawPath);
    if (r.routePath.empty()) r.routePath = "/";
    return core::Ok();
}



std::string HTTPDate(int64_t unixSeconds) {
    time_t t = static_cast<time_t>(unixSeconds);
    tm g{};
    gmtime_r(&t, &g);
    // Fixed English names, because strftime would follow the process locale.
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[g.tm_wday], g.tm_mday,
                  months[g.tm_mon], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
    return buf;
}

}  // namespace vq::apiserver
