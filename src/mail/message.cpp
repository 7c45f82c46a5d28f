#include "mail/message.h"

#include <optional>

#include "core/gofmt.h"
#include "helpers/strings.h"

namespace vq::mail {

namespace {

// The bytes of a header name: RFC 7230 token characters.
bool isTokenByte(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

// Visible characters, space, tab and every byte from 0x80 up (8-bit text is common in mail).
bool isValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimLeft(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && isBlank(s[i])) ++i;
    return s.substr(i);
}

// Canonical form of a name that is known to hold only token bytes and spaces. A name with a
// space (as in "Subject : x") is accepted but left as it is, since no canonical form exists.
std::optional<std::string> canonicalKey(std::string_view name) {
    bool hasSpace = false;
    for (unsigned char c : name) {
        if (isTokenByte(c)) continue;
        if (c == ' ') {
            hasSpace = true;
            continue;
        }
        return std::nullopt;
    }
    std::string out(name);
    if (hasSpace) return out;
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        upper = c == '-';
    }
    return out;
}

// The header's lines, over the one line splitter, and the blanks that open a continuation line.
class LineReader {
public:
    explicit LineReader(std::string_view text) : lines_(text) {}

    // The next line without its LF or CRLF; none at the end of the text. A last line without
    // a line end is still a line, and keeps a CR it ends in.
    std::optional<std::string_view> next() {
        auto line = lines_.NextWithEnd();
        if (!line || line->empty() || line->back() != '\n') return line;
        line->remove_suffix(1);
        if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
        return line;
    }
    bool nextStartsBlank() const { return !lines_.Rest().empty() && isBlank(lines_.Rest().front()); }
    // Skips the blanks that open a continuation line; the count skipped.
    size_t skipBlanks() {
        std::string_view rest = lines_.Rest();
        size_t n = 0;
        while (n < rest.size() && isBlank(rest[n])) ++n;
        lines_.Skip(n);
        return n;
    }
    std::string_view rest() const { return lines_.Rest(); }

private:
    helpers::LineSplitter lines_;
};

core::Error malformedLine(std::string_view kv) {
    return core::Error::New("malformed MIME header line: " + std::string(kv));
}

}  // namespace

std::string CanonicalMIMEHeaderKey(std::string_view key) {
    for (unsigned char c : key)
        if (!isTokenByte(c)) return std::string(key);
    return *canonicalKey(key);
}

core::Result<Message> ReadMessage(std::string_view message) {
    Message m;
    LineReader r(message);

    if (r.nextStartsBlank()) {
        auto line = r.next();
        return core::Fail("malformed MIME header initial line: " + std::string(*line));
    }

    bool ended = false;  // the blank line was seen
    for (;;) {
        auto first = r.next();
        if (!first) break;
        if (first->empty()) {
            ended = true;
            break;
        }
        if (first->find(':') == std::string_view::npos)
            return core::Fail("malformed MIME header: missing colon: " + core::Quote(*first));

        // Unfolding: every continuation line joins the field with one space, its own leading
        // and trailing blanks dropped.
        std::string kv(helpers::Trim(*first, " \t"));
        while (r.skipBlanks() > 0) {
            kv += ' ';
            auto cont = r.next();
            if (!cont) break;
            kv += helpers::Trim(*cont, " \t");
        }

        size_t colon = kv.find(':');
        std::string_view name = std::string_view(kv).substr(0, colon);
        std::string_view value = std::string_view(kv).substr(colon + 1);
        auto key = canonicalKey(name);
        if (!key) return core::Fail(malformedLine(kv));
        for (unsigned char c : value)
            if (!isValueByte(c)) return core::Fail(malformedLine(kv));
        // An empty name is tolerated and dropped rather than failing the whole message.
        if (key->empty()) continue;
        m.Header[*key].emplace_back(trimLeft(value));
    }

    if (!ended && m.Header.empty()) return core::Fail(core::ErrEOF);
    m.Body = r.rest();
    return m;
}

}  // namespace vq::mail
