/*
 * Turns dotenv text into an ordered list of names and values, and copies such a list into the
 * process environment. A single cursor walks the text: the main loop skips blank space and
 * whole-line comments, then reads a name through its "=" and a value, each step starting where the
 * last one stopped. The first syntax error ends the parse and no entries are returned. Loading
 * parses the whole file before it sets the first variable.
 */
#include "config/dotenv.h"

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <unordered_map>

#include "helpers/fs.h"

namespace vq::config {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isNameChar(char c) {
    return !(isBlank(c) || c == '\r' || c == '\n' || c == '=' || c == '#' || c == '"' || c == '\'');
}

class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    core::Result<DotenvEntries> Run() {
        DotenvEntries out;
        // Maps each name to its position in out, so a repeated name overwrites the value in place:
        // A=1, B=2, A=3 gives A=3, B=2.
        std::unordered_map<std::string, size_t> index;
        while (true) {
            skipSpaceAndNewlines();
            if (eof()) break;
            if (peek() == '#') {
                skipToLineEnd();
                continue;
            }
            auto name = VQ_TRY(readName());
            auto value = VQ_TRY(readValue());
            if (auto it = index.find(name); it != index.end()) {
                out[it->second].second = std::move(value);
            } else {
                index.emplace(name, out.size());
                out.emplace_back(std::move(name), std::move(value));
            }
        }
        return out;
    }

private:
    bool eof() const { return pos_ >= s_.size(); }
    // Needs !eof(), as there is no bounds check here.
    char peek() const { return s_[pos_]; }
    // A "\r" ends the line only before "\n" or at the end of the text; elsewhere it is part of an
    // unquoted value.
    bool atLineEnd() const { return eof() || peek() == '\n' || (peek() == '\r' && (pos_ + 1 >= s_.size() || s_[pos_ + 1] == '\n')); }

    // Steps that may cross a newline must come through here, or later errors name the wrong line.
    // Code that moves pos_ directly has already ruled a newline out.
    void advance() {
        if (s_[pos_] == '\n') ++line_;
        ++pos_;
    }
    void skipBlanks() {
        while (!eof() && isBlank(peek())) ++pos_;
    }
    void skipSpaceAndNewlines() {
        while (!eof() && (isBlank(peek()) || peek() == '\n' || peek() == '\r')) advance();
    }
    void skipToLineEnd() {
        while (!eof() && peek() != '\n') ++pos_;
    }

    std::unexpected<core::Error> fail(size_t line, std::string_view what) const {
        return core::Fail(fmt::format("line {}: {}", line, what));
    }

    core::Result<std::string> readName() {
        // The blank after "export" is required, so export=1 and exports=1 set variables of those
        // names.
        if (s_.substr(pos_).starts_with("export") && pos_ + 6 < s_.size() && isBlank(s_[pos_ + 6])) {
            pos_ += 6;
            skipBlanks();
        }
        size_t start = pos_;
        while (!eof() && isNameChar(peek())) ++pos_;
        if (pos_ == start) return fail(line_, "expected a variable name");
        std::string name(s_.substr(start, pos_ - start));
        skipBlanks();
        if (eof() || peek() != '=') return fail(line_, "expected \"=\" after the variable name");
        ++pos_;
        // Stops at a newline, so "A=" followed by "B=1" gives A the empty value instead of taking
        // the next line.
        skipBlanks();
        return name;
    }

    core::Result<std::string> readValue() {
        if (!eof() && (peek() == '"' || peek() == '\'')) {
            std::string v = VQ_TRY(peek() == '"' ? readDoubleQuoted() : readSingleQuoted());
            skipBlanks();
            if (!eof() && peek() == '#') skipToLineEnd();
            if (!atLineEnd()) return fail(line_, "unexpected text after the closing quote");
            return v;
        }
        // Unquoted: to the end of the line; a "#" that follows a blank starts a comment.
        size_t start = pos_;
        // One past the last character that is not blank, which drops trailing blanks but keeps
        // inner ones: "a b  # c" gives "a b".
        size_t end = pos_;
        // Looks back at the blanks skipped after "=": "A= #x" is empty with a comment, while
        // "A=#x" has the value "#x".
        bool afterBlank = pos_ > 0 && isBlank(s_[pos_ - 1]);
        while (!atLineEnd()) {
            char c = peek();
            if (c == '#' && afterBlank) {
                skipToLineEnd();
                break;
            }
            afterBlank = isBlank(c);
            ++pos_;
            if (!afterBlank) end = pos_;
        }
        return std::string(s_.substr(start, end - start));
    }

    core::Result<std::string> readDoubleQuoted() {
        // Kept because the value may span lines: an unterminated quote is reported where it opens,
        // not at the end of the text.
        size_t startLine = line_;
        ++pos_;  // opening quote
        std::string v;
        while (!eof()) {
            char c = peek();
            if (c == '"') {
                ++pos_;
                return v;
            }
            if (c == '\\' && pos_ + 1 < s_.size()) {
                char e = s_[pos_ + 1];
                switch (e) {
                    case 'n': v += '\n'; break;
                    case 'r': v += '\r'; break;
                    case 't': v += '\t'; break;
                    case '"': v += '"'; break;
                    case '\\': v += '\\'; break;
                    default: v += '\\'; v += e; break;
                }
                // Two steps pass the backslash and the character after it, so an escaped quote
                // does not close the value and an escaped newline is still counted.
                advance();
                advance();
                continue;
            }
            v += c;
            advance();
        }
        return fail(startLine, "unterminated quoted value");
    }

    core::Result<std::string> readSingleQuoted() {
        size_t startLine = line_;
        ++pos_;
        size_t start = pos_;
        while (!eof() && peek() != '\'') advance();
        if (eof()) return fail(startLine, "unterminated quoted value");
        std::string v(s_.substr(start, pos_ - start));
        ++pos_;
        return v;
    }

    std::string_view s_;
    size_t pos_ = 0;
    size_t line_ = 1;
};

}  // namespace

core::Result<DotenvEntries> ParseDotenv(std::string_view content) { return Parser(content).Run(); }

// A setenv failure stops the loop, and variables set before it stay set.
core::Status LoadEnvFile(const std::string& path) {
    std::string content = VQ_TRY(helpers::ReadWholeFile(*helpers::SystemFileOps(), path));
    DotenvEntries entries = VQ_TRY(ParseDotenv(content));
    for (const auto& [name, value] : entries) {
        // overwrite=0: a variable that the process already has keeps its value.
        if (::setenv(name.c_str(), value.c_str(), 0) != 0) return core::Fail(core::Error::Sys("setenv", name, errno));
    }
    return core::Ok();
}

}  // namespace vq::config
