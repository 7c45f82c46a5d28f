#include "instr/log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/exit.h"
#include "core/utf8.h"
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

void appendField(std::string& out, const Field& f) {
    AppendJsonString(out, f.key);
    out += ": ";
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) AppendJsonString(out, v);
            else if constexpr (std::is_same_v<T, bool>) out += v ? "true" : "false";
            else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) out += std::to_string(v);
            else if constexpr (std::is_same_v<T, double>) out += FormatFloat(v);
            else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>)
                out += FormatFloat(static_cast<double>(v.count()) / 1e6);
            else if constexpr (std::is_same_v<T, core::SysTime>) AppendJsonString(out, FormatLogTime(v));
            else if constexpr (std::is_same_v<T, RawJson>) out += v.text;
            else out += "null";
        },
        f.value);
}

// The message as the line carries it: a control character (a newline, a TAB) would end the
// entry or split its columns, so each is written as a field's JSON string writes it; every
// other byte stays as it is.
void appendMessage(std::string& out, std::string_view msg) {
    static const char* hex = "0123456789abcdef";
    size_t from = 0;
    for (size_t i = 0; i < msg.size(); ++i) {
        auto c = static_cast<unsigned char>(msg[i]);
        if (c >= 0x20) continue;
        out.append(msg.substr(from, i - from));
        from = i + 1;
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
    }
    out.append(msg.substr(from));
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
    static const char* hex = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += hex[c >> 4];
                        out += hex[c & 0xF];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        // Multi-byte: copy a valid sequence, replace an invalid byte with U+FFFD.
        uint32_t cp;
        size_t n = core::DecodeRune(s, i, cp);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out += "\\ufffd";
            ++i;
        }
    }
    out += '"';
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
    line.reserve(128 + msg.size() + ctxFields_.size());
    line += FormatLogTime(std::chrono::system_clock::now());
    line += '\t';
    line += LevelWord(l);
    line += '\t';
    if (core_->addCaller) {
        line += callerText(loc);
        line += '\t';
    }
    appendMessage(line, msg);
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
