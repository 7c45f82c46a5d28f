#include "instr/log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/exit.h"
#include "core/utf8.h"
#include "helpers/strings.h"
#include "helpers/timeutil.h"

namespace vq::instr::log {

struct Logger::Core {
    Level level = Level::Info;
    bool addCaller = false;
    std::vector<int> fds;      // every line goes to every descriptor
    std::vector<int> ownedFds; // files opened by this logger

    Core() = default;
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    // Children hold the core, so its files close only when no logger can write to them.
    ~Core() {
        for (int fd : ownedFds) ::close(fd);
    }
};

namespace {

std::mutex& globalMu() {
    static auto* m = new std::mutex;
    return *m;
}
std::shared_ptr<const Logger::Core>& globalCore() {
    static auto* c = new std::shared_ptr<const Logger::Core>;
    return *c;
}
// Serialises the writes of every logger and of the plain lines: a pipe takes a long line in
// several writes, and two threads must not interleave theirs.
std::mutex& writeMu() {
    static auto* m = new std::mutex;
    return *m;
}
std::function<void()>& beforeFatal() {
    static auto* f = new std::function<void()>;
    return *f;
}

void writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;  // errors of the logging layer are dropped
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

std::shared_ptr<const Logger::Core> defaultCore() {
    auto c = std::make_shared<Logger::Core>();
    c->fds.push_back(STDOUT_FILENO);
    return c;
}

// Characters that JSON lets stand raw but that a reader of the log may take for the end of a
// line or for a control of its own (tools split on NEL and on U+2028): DEL, the C1 controls and
// the Unicode line and paragraph separators. They are escaped like the controls below 0x20.
bool escapedRune(uint32_t cp) { return cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029; }

void appendEscape(std::string& out, uint32_t cp) {
    static const char* hex = "0123456789abcdef";
    switch (cp) {
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default:
            out += "\\u";
            out += hex[(cp >> 12) & 0xF];
            out += hex[(cp >> 8) & 0xF];
            out += hex[(cp >> 4) & 0xF];
            out += hex[cp & 0xF];
    }
}

// Writes the character of s at i as the line carries it and gives the bytes it took. In a JSON
// string quotes and backslashes are escaped and a byte that starts no valid UTF-8 sequence
// becomes U+FFFD; the message column keeps those as they are.
template <bool Json>
size_t appendChar(std::string& out, std::string_view s, size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        if (c < 0x20 || c == 0x7F) appendEscape(out, c);
        else if (Json && c == '"') out += "\\\"";
        else if (Json && c == '\\') out += "\\\\";
        else out += static_cast<char>(c);
        return 1;
    }
    uint32_t cp;
    size_t n = core::DecodeRune(s, i, cp);
    if (n == 0) {
        if (Json) out += "\\ufffd";
        else out += static_cast<char>(c);
        return 1;
    }
    if (escapedRune(cp)) appendEscape(out, cp);
    else out.append(s.substr(i, n));
    return n;
}

// s as the line carries it, in at most max bytes as written (escapes counted): a longer text
// stops at the last whole character that fits and the cut mark follows with s's full length.
// A caller's value of any size thus costs the log a bounded line.
template <bool Json>
void appendBounded(std::string& out, std::string_view s, size_t max) {
    if (Json) out += '"';
    const size_t start = out.size();
    // No character takes more than six bytes as written: a text that short cannot pass the
    // bound, and goes without the check.
    const bool check = s.size() > max / 6;
    for (size_t i = 0; i < s.size();) {
        const size_t before = out.size();
        const size_t n = appendChar<Json>(out, s, i);
        if (check && out.size() - start > max) {
            out.resize(before);
            helpers::AppendCutMark(out, s.size());
            break;
        }
        i += n;
    }
    if (Json) out += '"';
}

// Encoded JSON as it stands, but for the characters of escapedRune, which can stand only inside
// its strings and are written there as escapes. One longer than the bound is written as a JSON
// string of its cut start instead, so that the fields still read as one object.
void appendRawJson(std::string& out, std::string_view j) {
    if (j.size() <= kMaxLoggedValue) {
        const size_t before = out.size();
        size_t from = 0;
        for (size_t i = 0; i < j.size();) {
            auto c = static_cast<unsigned char>(j[i]);
            // Each of them starts with one of these bytes; every other byte goes as it is.
            if (c != 0x7F && c != 0xC2 && c != 0xE2) {
                ++i;
                continue;
            }
            uint32_t cp;
            size_t n = core::DecodeRune(j, i, cp);
            if (n == 0 || !escapedRune(cp)) {
                i += n ? n : 1;
                continue;
            }
            out.append(j.substr(from, i - from));
            appendEscape(out, cp);
            i += n;
            from = i;
        }
        out.append(j.substr(from));
        if (out.size() - before <= kMaxLoggedValue) return;
        out.resize(before);
    }
    appendBounded<true>(out, j, kMaxLoggedValue);
}

void appendField(std::string& out, const Field& f) {
    appendBounded<true>(out, f.key, kMaxLoggedValue);
    out += ": ";
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) appendBounded<true>(out, v, kMaxLoggedValue);
            else if constexpr (std::is_same_v<T, bool>) out += v ? "true" : "false";
            else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) out += std::to_string(v);
            else if constexpr (std::is_same_v<T, double>) out += FormatFloat(v);
            else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>)
                out += FormatFloat(static_cast<double>(v.count()) / 1e6);
            else if constexpr (std::is_same_v<T, core::SysTime>) AppendJsonString(out, FormatLogTime(v));
            else if constexpr (std::is_same_v<T, RawJson>) appendRawJson(out, v.text);
            else out += "null";
        },
        f.value);
}

std::string callerText(const std::source_location& loc) {
    std::string_view path = loc.file_name();
    size_t last = path.rfind('/');
    if (last != std::string_view::npos && last > 0) {
        size_t prev = path.rfind('/', last - 1);
        if (prev != std::string_view::npos) path.remove_prefix(prev + 1);
    }
    return fmt::format("{}:{}", path, loc.line());
}

}  // namespace

Level ParseLevel(std::string_view name) {
    if (name == "debug") return Level::Debug;
    if (name == "info") return Level::Info;
    if (name == "warn") return Level::Warn;
    if (name == "error") return Level::Error;
    if (name == "dpanic") return Level::DPanic;
    return Level::Info;
}

const char* LevelWord(Level l) {
    switch (l) {
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
        case Level::DPanic: return "DPANIC";
        case Level::Panic: return "PANIC";
        case Level::Fatal: return "FATAL";
    }
    return "INFO";
}

void AppendJsonString(std::string& out, std::string_view s) {
    appendBounded<true>(out, s, std::string_view::npos);
}

std::string FormatFloat(double v) {
    if (std::isnan(v)) return "\"NaN\"";
    if (std::isinf(v)) return v > 0 ? "\"+Inf\"" : "\"-Inf\"";
    // The shortest digits that read back as v, laid out without an exponent.
    std::string s = fmt::format("{}", v);
    size_t e = s.find_first_of("eE");
    if (e == std::string::npos) {
        if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
        return s;
    }
    int exp = std::atoi(s.c_str() + e + 1);
    std::string mant = s.substr(0, e);
    std::string out;
    if (!mant.empty() && mant[0] == '-') {
        out += '-';
        mant.erase(0, 1);
    }
    size_t dot = mant.find('.');
    long point = static_cast<long>(dot == std::string::npos ? mant.size() : dot) + exp;
    if (dot != std::string::npos) mant.erase(dot, 1);
    long n = static_cast<long>(mant.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += mant;
    } else if (point >= n) {
        out += mant;
        out.append(static_cast<size_t>(point - n), '0');
    } else {
        out += mant.substr(0, static_cast<size_t>(point));
        out += '.';
        out += mant.substr(static_cast<size_t>(point));
    }
    return out;
}

std::string FormatLogTime(core::SysTime t) { return helpers::FormatTimestamp(t, 3, helpers::Zone::Local); }

bool Logger::Enabled(Level l) const { return l >= core_->level; }

Logger Logger::With(std::initializer_list<Field> fields) const {
    std::string ctx = ctxFields_;
    for (const auto& f : fields) {
        if (!ctx.empty()) ctx += ", ";
        appendField(ctx, f);
    }
    return Logger(core_, std::move(ctx));
}

Logger Logger::With(const std::vector<Field>& fields) const {
    std::string ctx = ctxFields_;
    for (const auto& f : fields) {
        if (!ctx.empty()) ctx += ", ";
        appendField(ctx, f);
    }
    return Logger(core_, std::move(ctx));
}

void Logger::Log(Level l, std::string_view msg, Fields f, Loc loc) const {
    if (!Enabled(l)) return;
    write(l, msg, f.begin(), f.size(), loc);
}

void Logger::Log(Level l, std::string_view msg, const std::vector<Field>& f, Loc loc) const {
    if (!Enabled(l)) return;
    write(l, msg, f.data(), f.size(), loc);
}

void Logger::Fatal(std::string_view msg, Fields f, Loc loc) const {
    write(Level::Fatal, msg, f.begin(), f.size(), loc);
    core::Exit(1);
}

void Logger::write(Level l, std::string_view msg, const Field* f, size_t n, const Loc& loc) const {
    std::string line;
    line.reserve(128 + std::min(msg.size(), kMaxLoggedValue) + ctxFields_.size());
    line += FormatLogTime(std::chrono::system_clock::now());
    line += '\t';
    line += LevelWord(l);
    line += '\t';
    if (core_->addCaller) {
        line += callerText(loc);
        line += '\t';
    }
    // A control character (a newline, a TAB) would end the entry or split its columns: each is
    // written as a field's JSON string writes it.
    appendBounded<false>(line, msg, kMaxLoggedValue);
    if (!ctxFields_.empty() || n > 0) {
        line += "\t{";
        line += ctxFields_;
        for (size_t i = 0; i < n; ++i) {
            if (i > 0 || !ctxFields_.empty()) line += ", ";
            appendField(line, f[i]);
        }
        line += '}';
    }
    line += '\n';
    std::lock_guard lk(writeMu());
    for (int fd : core_->fds) writeAll(fd, line.data(), line.size());
}

void Logger::Sync() const {
    for (int fd : core_->ownedFds) ::fsync(fd);
}

Logger Instance() {
    std::lock_guard lk(globalMu());
    auto& c = globalCore();
    if (!c) {
        c = defaultCore();
        core::RegisterExitFlusher([] { Instance().Sync(); });
    }
    return Logger(c);
}

void InitLogger(std::string_view level, bool addCaller, const std::vector<std::string>& outputPaths) {
    auto c = std::make_shared<Logger::Core>();
    c->level = ParseLevel(level);
    c->addCaller = addCaller;
    std::vector<std::string> paths = outputPaths;
    if (paths.empty()) paths.push_back("stdout");
    for (const auto& p : paths) {
        if (p == "stdout") {
            c->fds.push_back(STDOUT_FILENO);
        } else if (p == "stderr") {
            c->fds.push_back(STDERR_FILENO);
        } else {
            int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
            if (fd < 0) {
                core::Error err = core::Error::Sys("open", p, errno);
                c.reset();  // closes what was opened so far
                Instance().Error("failed to init logger, going to use default", {Err(err)});
                return;
            }
            c->fds.push_back(fd);
            c->ownedFds.push_back(fd);
        }
    }
    Instance();  // registers the exit flusher once
    std::lock_guard lk(globalMu());
    globalCore() = std::move(c);
}

void SetBeforeFatal(std::function<void()> fn) {
    std::lock_guard lk(globalMu());
    beforeFatal() = std::move(fn);
}

void Fatal(std::string_view msg, const std::optional<core::Error>& err, std::source_location loc) {
    std::function<void()> hook;
    {
        std::lock_guard lk(globalMu());
        hook = beforeFatal();
    }
    if (hook) hook();
    if (err)
        Instance().Fatal(msg, {Err(*err)}, loc);
    else
        Instance().Fatal(msg, {}, loc);
}

void PrintLine(std::string_view prefix, std::string_view text) {
    std::string line(prefix);
    line += text;
    line += '\n';
    std::lock_guard lk(writeMu());
    std::fflush(stdout);
    writeAll(STDOUT_FILENO, line.data(), line.size());
}

void ExitAfterPrint(int code) { core::Exit(code); }

}  // namespace vq::instr::log
