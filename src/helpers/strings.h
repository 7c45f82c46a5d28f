// Small text helpers shared across packages. Pure functions, safe from any thread.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::helpers {

// Equal without regard to the case of ASCII letters (header names, configuration keys,
// JSON member names).
inline bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// s without the leading and trailing bytes that are in cut.
inline std::string_view Trim(std::string_view s, std::string_view cut) {
    size_t b = s.find_first_not_of(cut);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(cut);
    return s.substr(b, e - b + 1);
}

// s without leading and trailing ASCII white space.
inline std::string_view TrimSpace(std::string_view s) { return Trim(s, " \t\n\v\f\r"); }

// s with ASCII letters in lower case; every other byte as it is.
inline std::string Lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The pieces of s between the separators: n separators give n + 1 pieces, empty ones included,
// so an empty s gives one empty piece.
inline std::vector<std::string> Split(std::string_view s, char sep) {
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            parts.emplace_back(s.substr(start));
            return parts;
        }
        parts.emplace_back(s.substr(start, at - start));
        start = at + 1;
    }
}

// The lines of a text, one at a time. A line ends at "\n"; a last line without one is still a
// line, and a text that is used up has none. A "\r" before the "\n" is part of what Next
// gives: readers of CRLF text drop it by their own rule. Holds a view: the text must outlive it.
class LineSplitter {
public:
    explicit LineSplitter(std::string_view text) : text_(text) {}

    // The next line without its "\n"; nothing at the end of the text.
    std::optional<std::string_view> Next() {
        auto line = NextWithEnd();
        if (line && !line->empty() && line->back() == '\n') line->remove_suffix(1);
        return line;
    }
    // The next line with its "\n" when it has one.
    std::optional<std::string_view> NextWithEnd() {
        if (pos_ >= text_.size()) return std::nullopt;
        size_t nl = text_.find('\n', pos_);
        size_t end = nl == std::string_view::npos ? text_.size() : nl + 1;
        std::string_view line = text_.substr(pos_, end - pos_);
        pos_ = end;
        return line;
    }
    // What the lines given so far left, from the start of the next one.
    std::string_view Rest() const { return text_.substr(pos_); }
    // Passes over n bytes of what is left (no further than its end).
    void Skip(size_t n) { pos_ = std::min(text_.size(), pos_ + n); }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

// The longest start of s of at most max bytes that does not end inside a UTF-8 sequence.
inline std::string_view PrefixAtRune(std::string_view s, size_t max) {
    if (s.size() <= max) return s;
    size_t n = max;
    // Back off the continuation bytes of a sequence that the cut would split.
    for (size_t back = 0; n > 0 && back < 3 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++back) --n;
    return s.substr(0, n);
}

// The mark that follows the start of a cut text: it says that the text was cut and how long it
// was (total bytes), so that a reader of a log line never takes the start for the whole.
inline void AppendCutMark(std::string& out, size_t total) {
    out += "... [cut, ";
    out += std::to_string(total);
    out += " bytes in all]";
}

// s itself when it has at most max bytes; otherwise its start (see PrefixAtRune) followed by the
// cut mark.
inline std::string CutMarked(std::string_view s, size_t max) {
    if (s.size() <= max) return std::string(s);
    std::string out(PrefixAtRune(s, max));
    AppendCutMark(out, s.size());
    return out;
}

}  // namespace vq::helpers
