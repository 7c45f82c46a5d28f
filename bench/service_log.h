// The service's log followed while it runs: each new line of its console format parsed into
// time, level, message and fields, for a benchmark to find what the service did and when. A
// LogTail reads on a thread of its own; Lines may be called from any thread.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace benchverdict {

struct LogLine {
    int64_t ms = 0;  // unix milliseconds
    std::string level, msg, fields;
};

// "2006-01-02T15:04:05.000-0700" (or "Z") as unix milliseconds.
inline std::optional<int64_t> ParseLogTime(const std::string& t) {
    std::tm tm{};
    int msPart = 0;
    if (t.size() < 24 || std::sscanf(t.c_str(), "%d-%d-%dT%d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                                     &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &msPart) != 7)
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    int64_t secs = static_cast<int64_t>(timegm(&tm));
    const char zone = t[23];
    if (zone == '+' || zone == '-') {
        if (t.size() < 28) return std::nullopt;
        const int hh = std::atoi(t.substr(24, 2).c_str()), mm = std::atoi(t.substr(26, 2).c_str());
        const int64_t off = hh * 3600 + mm * 60;
        secs -= zone == '+' ? off : -off;
    }
    return secs * 1000 + msPart;
}

// The value of a line's field key ("" when it has none), its quotes taken off a string; the
// fields are the console format's JSON object, `"key": value` with a space.
inline std::string LogField(const LogLine& l, const std::string& key) {
    size_t at = l.fields.find("\"" + key + "\": ");
    if (at == std::string::npos) return std::string();
    at += key.size() + 4;
    const size_t end = l.fields.find_first_of(",}", at);
    std::string v = l.fields.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

// The last line of this message, if the service wrote one.
inline std::optional<LogLine> LastLine(const std::vector<LogLine>& lines, const std::string& msg) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->msg == msg) return *it;
    return std::nullopt;
}

// Follows the service's log while a run lasts. Debug lines are kept only when their message is
// one of `keepDebug`: at debug level every verdict writes a few.
class LogTail {
public:
    LogTail(std::string path, std::set<std::string> keepDebug)
        : path_(std::move(path)), keepDebug_(std::move(keepDebug)), thread_([this] { follow(); }) {}
    ~LogTail() {
        Stop();
        if (fd_ >= 0) ::close(fd_);
    }
    void Stop() {
        if (!thread_.joinable()) return;
        stop_ = true;
        thread_.join();
        readMore();  // what the service wrote before it stopped
    }
    std::vector<LogLine> Lines() {
        std::lock_guard lk(mu_);
        return lines_;
    }

private:
    void follow() {
        while (!stop_) {
            readMore();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    void readMore() {
        if (fd_ < 0 && (fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC)) < 0) return;
        char buf[1 << 16];
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) rest_.append(buf, static_cast<size_t>(n));
        size_t pos = 0;
        std::vector<LogLine> got;
        for (size_t nl; (nl = rest_.find('\n', pos)) != std::string::npos; pos = nl + 1) {
            if (auto l = parse(std::string_view(rest_).substr(pos, nl - pos))) got.push_back(std::move(*l));
        }
        rest_.erase(0, pos);
        std::lock_guard lk(mu_);
        for (auto& l : got) lines_.push_back(std::move(l));
    }
    // "time\tLEVEL\tmessage[\t{fields}]"
    std::optional<LogLine> parse(std::string_view line) const {
        const size_t a = line.find('\t');
        if (a == std::string_view::npos) return std::nullopt;
        const size_t b = line.find('\t', a + 1);
        if (b == std::string_view::npos) return std::nullopt;
        LogLine l;
        l.level = std::string(line.substr(a + 1, b - a - 1));
        const size_t c = line.find('\t', b + 1);
        l.msg = std::string(line.substr(b + 1, c == std::string_view::npos ? std::string_view::npos : c - b - 1));
        if (l.level == "DEBUG" && !keepDebug_.contains(l.msg)) return std::nullopt;
        if (c != std::string_view::npos) l.fields = std::string(line.substr(c + 1));
        auto ms = ParseLogTime(std::string(line.substr(0, a)));
        if (!ms) return std::nullopt;
        l.ms = *ms;
        return l;
    }

    std::string path_;
    std::set<std::string> keepDebug_;
    int fd_ = -1;
    std::string rest_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<LogLine> lines_;
    std::thread thread_;  // last: it starts once everything it uses is there
};

}  // namespace benchverdict
