// The process-wide structured logger: console lines "time\tLEVEL\t[caller\t]message[\t{fields}]".
// Logger is a cheap handle; all methods may be called from any thread, and each entry reaches
// every output as one whole line, never mixed with another thread's (pipes included). Files
// that a logger opened close when the last handle of it is gone. Check Enabled() before
// building costly fields on hot paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/gofmt.h"

namespace vq::instr::log {

// How much of each value a line carries, as written (escapes counted): the message, and each
// field's key and value. Values come from callers (a query parameter, a header, a file), so a
// longer one is cut there and followed by "... [cut, N bytes in all]".
inline constexpr size_t kMaxLoggedValue = 4096;

enum class Level { Debug = -1, Info = 0, Warn = 1, Error = 2, DPanic = 3, Panic = 4, Fatal = 5 };

// "debug", "info", "warn", "error", "dpanic"; anything else is info.
Level ParseLevel(std::string_view name);
const char* LevelWord(Level l);

struct RawJson {
    std::string text;
};

struct Field {
    using Value = std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds,
                               core::SysTime, RawJson, std::nullptr_t>;
    std::string key;
    Value value;
};

inline Field String(std::string key, std::string v) { return {std::move(key), std::move(v)}; }
inline Field Int(std::string key, int64_t v) { return {std::move(key), v}; }
inline Field Uint(std::string key, uint64_t v) { return {std::move(key), v}; }
inline Field Float(std::string key, double v) { return {std::move(key), v}; }
inline Field Bool(std::string key, bool v) { return {std::move(key), v}; }
inline Field Duration(std::string key, std::chrono::nanoseconds v) { return {std::move(key), v}; }
inline Field Time(std::string key, core::SysTime v) { return {std::move(key), v}; }
// A value already encoded as JSON (an object, a list).
inline Field Json(std::string key, std::string json) { return {std::move(key), RawJson{std::move(json)}}; }
inline Field Err(const core::Error& e) { return {"error", e.Message()}; }
inline Field Err(const std::optional<core::Error>& e) {
    return e ? Field{"error", e->Message()} : Field{"error", nullptr};
}
inline Field Strings(std::string key, const std::vector<std::string>& v);

class Logger {
public:
    struct Core;
    explicit Logger(std::shared_ptr<const Core> core, std::string ctxFields = {})
        : core_(std::move(core)), ctxFields_(std::move(ctxFields)) {}

    bool Enabled(Level l) const;
    Logger With(std::initializer_list<Field> fields) const;
    Logger With(const std::vector<Field>& fields) const;

    using Fields = std::initializer_list<Field>;
    using Loc = std::source_location;
    void Debug(std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const { Log(Level::Debug, msg, f, loc); }
    void Info(std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const { Log(Level::Info, msg, f, loc); }
    void Warn(std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const { Log(Level::Warn, msg, f, loc); }
    void Error(std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const { Log(Level::Error, msg, f, loc); }
    void DPanic(std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const { Log(Level::DPanic, msg, f, loc); }
    // Writes the entry, then ends the process with status 1.
    [[noreturn]] void Fatal(std::string_view msg, Fields f = {}, Loc loc = Loc::current()) const;

    void Log(Level l, std::string_view msg, Fields f, Loc loc = Loc::current()) const;
    void Log(Level l, std::string_view msg, const std::vector<Field>& f, Loc loc = Loc::current()) const;
    // Flushes buffered output of every sink (the sinks write through; this syncs files).
    void Sync() const;

private:
    void write(Level l, std::string_view msg, const Field* f, size_t n, const Loc& loc) const;
    std::shared_ptr<const Core> core_;
    std::string ctxFields_;  // already-encoded "k": v pairs of With(), joined by ", "
};

// Builds a logger and installs it process-wide; on failure keeps the current one and logs
// "failed to init logger, going to use default".
void InitLogger(std::string_view level, bool addCaller, const std::vector<std::string>& outputPaths);
// The process-wide logger; the default one (info, stdout, no caller) on first use.
Logger Instance();

// Called by Fatal before its line; crash reporting installs a flush of up to 5 s here.
void SetBeforeFatal(std::function<void()> fn);
// Crash reports flushed (through the hook above), the fatal line with "error", exit 1.
[[noreturn]] void Fatal(std::string_view msg, const std::optional<core::Error>& err,
                        std::source_location loc = std::source_location::current());

// Plain lines for the time before the configuration is loaded.
void PrintLine(std::string_view prefix, std::string_view text);
template <typename... Args>
void PrintInfo(fmt::format_string<Args...> f, Args&&... args) {
    PrintLine("[INFO]: ", fmt::format(f, std::forward<Args>(args)...));
}
[[noreturn]] void ExitAfterPrint(int code);
template <typename... Args>
[[noreturn]] void PrintFatalAndExit(int code, fmt::format_string<Args...> f, Args&&... args) {
    PrintLine("[FATAL]: ", fmt::format(f, std::forward<Args>(args)...));
    ExitAfterPrint(code);
}

// JSON text of a string as the log fields write it, without their bound (also used by other
// encoders). DEL, the C1 controls and U+2028/U+2029 are escaped as the controls below 0x20 are.
void AppendJsonString(std::string& out, std::string_view s);
// A float as Go's strconv 'f' with the shortest exact digits (no exponent).
std::string FormatFloat(double v);
// The line's time form: local ISO 8601 with milliseconds and +hhmm, or Z in UTC.
std::string FormatLogTime(core::SysTime t);

inline Field Strings(std::string key, const std::vector<std::string>& v) {
    std::string j = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) j += ", ";
        AppendJsonString(j, v[i]);
    }
    j += "]";
    return Json(std::move(key), std::move(j));
}

}  // namespace vq::instr::log
