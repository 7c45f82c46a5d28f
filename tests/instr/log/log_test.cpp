// The logger as its readers see it: the lines that reach a file, a pipe or standard output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <re2/re2.h>

#include "core/error.h"
#include "core/exit.h"
#include "core/test_tz.h"
#include "instr/log/log.h"
#include "support/scratch.h"

using namespace vq;
using namespace vq::instr::log;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const RE2 kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(?:Z|[+-]\d{4}))");

std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> parts;
    std::stringstream ss(line);
    for (std::string p; std::getline(ss, p, '\t');) parts.push_back(p);
    return parts;
}

// Death tests re-run the binary, so each child starts with no logger installed.
void freshProcessDeathTests() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

// In a death-test child: what goes to standard output becomes what the test matches.
void stdoutToStderr() {
    std::fflush(stdout);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

}  // namespace

TEST(Logger, LineLayoutFieldsAndTime) {
    ScopedTZ tz("UTC");
    vqtest::ScratchDir dir;
    std::string path = dir / "app.log";
    { std::ofstream(path) << "earlier line\n"; }  // an existing file is written at its end

    InitLogger("info", false, {path});
    auto before = std::chrono::system_clock::now();
    Instance().Info("plain");
    Logger cron = Instance().With({String("component", "cron.Manager")});
    cron.Error("job failed", {Err(core::Error::New("disk full"))});
    auto after = std::chrono::system_clock::now();

    auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier line");

    auto plain = splitTabs(lines[1]);
    ASSERT_EQ(plain.size(), 3u) << lines[1];  // no caller, no fields
    EXPECT_TRUE(RE2::FullMatch(plain[0], kTime)) << plain[0];
    EXPECT_EQ(plain[0].back(), 'Z');
    EXPECT_LE(FormatLogTime(before), plain[0]);
    EXPECT_GE(FormatLogTime(after), plain[0]);
    EXPECT_EQ(plain[1], "INFO");
    EXPECT_EQ(plain[2], "plain");

    auto withFields = splitTabs(lines[2]);
    ASSERT_EQ(withFields.size(), 4u) << lines[2];
    EXPECT_EQ(withFields[1], "ERROR");
    EXPECT_EQ(withFields[2], "job failed");
    EXPECT_EQ(withFields[3], R"({"component": "cron.Manager", "error": "disk full"})");
}

// A message may quote what came from outside (a file, a request): its control characters are
// escaped as a field's are, so the entry stays one line with its columns where they belong.
TEST(Logger, ControlCharactersInAMessageAreEscaped) {
    vqtest::ScratchDir dir;
    std::string path = dir / "app.log";
    InitLogger("info", false, {path});
    const std::string msg = std::string("a\nb\tc\rd") + '\x01' + '\x1f' + "e \"q\" \\ \xc3\xa9";
    Instance().Warn(msg, {String("f", "x\ty")});
    Instance().Info("next");
    auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 2u);
    auto parts = splitTabs(lines[0]);
    ASSERT_EQ(parts.size(), 4u) << lines[0];
    EXPECT_EQ(parts[2], "a\\nb\\tc\\rd\\u0001\\u001fe \"q\" \\ \xc3\xa9");
    EXPECT_EQ(parts[3], R"({"f": "x\ty"})");
    EXPECT_EQ(splitTabs(lines[1]).at(2), "next");
}

// Readers that split on NEL or on U+2028 would see a forged line where a value holds one; DEL
// and the other C1 controls are no text either. Each is escaped as the controls below 0x20
// are, in the message, in a field's key and value, and inside an encoded JSON value; the
// characters around them stay as they are.
TEST(Logger, LineBreakingCharactersAreEscapedEverywhere) {
    vqtest::ScratchDir dir;
    std::string path = dir / "app.log";
    InitLogger("info", false, {path});
    // DEL, U+0080, NEL, U+009F, U+2028, U+2029; then NBSP (U+00A0) and U+2027, which stay.
    const std::string raw = "a\x7f" "b\xc2\x80" "c\xc2\x85" "d\xc2\x9f" "e\xe2\x80\xa8" "f\xe2\x80\xa9" "g"
                            "\xc2\xa0\xe2\x80\xa7";
    const std::string escaped = R"(a\u007fb\u0080c\u0085d\u009fe\u2028f\u2029g)" "\xc2\xa0\xe2\x80\xa7";
    Instance().Warn(raw, {String(raw, raw), Json("obj", "{\"k\": \"" + raw + "\"}"), Strings("list", {raw})});
    Instance().With({String("ctx", raw)}).Info("child");
    auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 2u);
    auto parts = splitTabs(lines[0]);
    ASSERT_EQ(parts.size(), 4u) << lines[0];
    EXPECT_EQ(parts[2], escaped);
    EXPECT_EQ(parts[3], "{\"" + escaped + "\": \"" + escaped + "\", \"obj\": {\"k\": \"" + escaped +
                            "\"}, \"list\": [\"" + escaped + "\"]}");
    EXPECT_EQ(splitTabs(lines[1]).at(3), "{\"ctx\": \"" + escaped + "\"}");
}

// A caller's value of any size costs a line of bounded size: the message, each key and each
// value stop at kMaxLoggedValue bytes as written, escapes counted, at a whole character, and
// the mark that follows says how long the value was. Shorter values are written whole.
TEST(Logger, EveryValueIsCutAtTheBoundAndMarked) {
    vqtest::ScratchDir dir;
    std::string path = dir / "app.log";
    InitLogger("info", false, {path});
    const std::string mark = "... [cut, 1000000 bytes in all]";
    struct Case {
        const char* name;
        std::string value;      // the megabyte a caller sent
        std::string cutStart;   // what the line keeps of it, as written
    } cases[] = {
        {"plain", std::string(1'000'000, 'x'), std::string(kMaxLoggedValue, 'x')},
        // Six bytes written for each byte sent.
        {"controls", std::string(1'000'000, '\x01'), [] {
             std::string s;
             for (size_t i = 0; i < kMaxLoggedValue / 6; ++i) s += "\\u0001";
             return s;
         }()},
        // Two-byte characters: the cut never splits one.
        {"two-byte", [] {
             std::string s = "x";
             while (s.size() < 1'000'000) s += "\xc3\xa9";
             s.resize(1'000'000 - 1);
             return s + "y";
         }(), [] {
             std::string s = "x";
             while (s.size() + 2 <= kMaxLoggedValue) s += "\xc3\xa9";
             return s;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = fs::exists(path) ? fs::file_size(path) : 0;
        Instance().Error(c.value, {String("value", c.value), String(c.value, "k"), Json("json", "[\"" + c.value + "\"]")});
        Instance().With({String("ctx", c.value)}).Error("child");
        const size_t grown = fs::file_size(path) - before;
        EXPECT_LT(grown, 6 * (kMaxLoggedValue + 128));
        auto lines = readLines(path);
        ASSERT_GE(lines.size(), 2u);
        auto parts = splitTabs(lines[lines.size() - 2]);
        ASSERT_EQ(parts.size(), 4u);
        EXPECT_EQ(parts[2], c.cutStart + mark);
        // A JSON value too long to keep whole becomes a text, so that the fields still read as
        // one object.
        const std::string jsonAt = ", \"json\": \"[\\\"";
        const size_t j = parts[3].find(jsonAt);
        ASSERT_NE(j, std::string::npos) << parts[3].substr(0, 300);
        EXPECT_EQ(parts[3].substr(0, j), "{\"value\": \"" + c.cutStart + mark + "\", \"" + c.cutStart + mark + "\": \"k\"");
        const std::string jsonText = parts[3].substr(j + std::string(", \"json\": \"").size());
        const std::string jsonMark = "... [cut, 1000004 bytes in all]";
        ASSERT_GT(jsonText.size(), jsonMark.size() + 2);
        EXPECT_EQ(jsonText.substr(jsonText.size() - jsonMark.size() - 2), jsonMark + "\"}");
        EXPECT_LE(jsonText.size() - jsonMark.size() - 2, kMaxLoggedValue);
        EXPECT_EQ(splitTabs(lines.back()).at(3), "{\"ctx\": \"" + c.cutStart + mark + "\"}");
    }

    // At the bound a value is whole; one byte more and it is cut.
    const std::string atBound(kMaxLoggedValue, 'y');
    Instance().Info(atBound, {String("v", atBound), String("w", atBound + "z")});
    auto parts = splitTabs(readLines(path).back());
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[2], atBound);
    EXPECT_EQ(parts[3], "{\"v\": \"" + atBound + "\", \"w\": \"" + atBound + "... [cut, " +
                            std::to_string(kMaxLoggedValue + 1) + " bytes in all]\"}");
}

TEST(Logger, TimeInTheLocalZone) {
    struct Case {
        const char* tz;
        int64_t unixNanos;
        const char* want;
    };
    const Case cases[] = {
        {"UTC", 1711846800000000000, "2024-03-31T01:00:00.000Z"},
        {"Europe/Berlin", 1711846799999999999, "2024-03-31T01:59:59.999+0100"},
        {"Europe/Berlin", 1711846800000000000, "2024-03-31T03:00:00.000+0200"},
        {"America/St_Johns", 1704067200500000000, "2023-12-31T20:30:00.500-0330"},
        {"UTC", -1, "1969-12-31T23:59:59.999Z"},  // before 1970 the millisecond rounds down
    };
    for (const auto& c : cases) {
        ScopedTZ tz(c.tz);
        if (!tz.Available()) GTEST_SKIP() << "no zone data for " << c.tz;
        core::SysTime t(std::chrono::duration_cast<core::SysTime::duration>(std::chrono::nanoseconds(c.unixNanos)));
        EXPECT_EQ(FormatLogTime(t), c.want) << c.tz;
    }

    ScopedTZ berlin("Europe/Berlin");
    if (!berlin.Available()) GTEST_SKIP() << "no zone data for Europe/Berlin";
    vqtest::ScratchDir dir;
    InitLogger("info", false, {dir / "a.log"});
    Instance().Info("zoned", {Time("at", core::SysTime(std::chrono::milliseconds(1711846800000)))});
    auto parts = splitTabs(readLines(dir / "a.log").at(0));
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_TRUE(RE2::FullMatch(parts[0], R"(.{23}\+0[12]00)")) << parts[0];
    EXPECT_EQ(parts[3], R"({"at": "2024-03-31T03:00:00.000+0200"})");
}

TEST(Logger, CallerColumnOnlyWhenAsked) {
    vqtest::ScratchDir dir;
    InitLogger("info", true, {dir / "c.log"});
    int line = __LINE__ + 1;
    Instance().Warn("here");
    Instance().Info("with field", {Int("n", 1)});
    auto lines = readLines(dir / "c.log");
    ASSERT_EQ(lines.size(), 2u);
    auto a = splitTabs(lines[0]);
    ASSERT_EQ(a.size(), 4u) << lines[0];
    EXPECT_EQ(a[1], "WARN");
    EXPECT_EQ(a[2], "log/log_test.cpp:" + std::to_string(line));
    EXPECT_EQ(a[3], "here");
    auto b = splitTabs(lines[1]);
    ASSERT_EQ(b.size(), 5u) << lines[1];
    EXPECT_EQ(b[2], "log/log_test.cpp:" + std::to_string(line + 1));
    EXPECT_EQ(b[4], R"({"n": 1})");
}

TEST(Logger, LevelNamesAreExactAndOthersMeanInfo) {
    struct Case {
        const char* name;
        std::set<std::string> written;
    };
    const std::set<std::string> fromInfo = {"INFO", "WARN", "ERROR", "DPANIC"};
    const Case cases[] = {
        {"debug", {"DEBUG", "INFO", "WARN", "ERROR", "DPANIC"}},
        {"info", fromInfo},
        {"warn", {"WARN", "ERROR", "DPANIC"}},
        {"error", {"ERROR", "DPANIC"}},
        {"dpanic", {"DPANIC"}},
        {"DEBUG", fromInfo},
        {"Info", fromInfo},
        {"warning", fromInfo},
        {"fatal", fromInfo},
        {"panic", fromInfo},
        {"", fromInfo},
    };
    vqtest::ScratchDir dir;
    int n = 0;
    for (const auto& c : cases) {
        std::string path = dir / ("level" + std::to_string(n++) + ".log");
        InitLogger(c.name, false, {path});
        Logger l = Instance();
        l.Debug("m");
        l.Info("m");
        l.Warn("m");
        l.Error("m");
        l.DPanic("m");  // written, and the program goes on
        std::set<std::string> got;
        for (const auto& line : readLines(path)) got.insert(splitTabs(line).at(1));
        EXPECT_EQ(got, c.written) << "level name \"" << c.name << "\"";
        EXPECT_EQ(l.Enabled(Level::Debug), c.written.count("DEBUG") == 1) << c.name;
    }
}

TEST(Logger, FieldValuesAndChildOrder) {
    ScopedTZ tz("UTC");
    vqtest::ScratchDir dir;
    InitLogger("info", false, {dir / "f.log"});
    Logger parent = Instance().With({String("component", "api")});
    Logger child = parent.With({String("plugin", "rate")}).With({Int("attempt", 2)});
    child.Info("values", {
                             String("text", "a\"b\\c\nd\te\x01 é"),
                             String("bad", "x\xff" "y"),
                             Int("neg", -5),
                             Uint("big", 18446744073709551615ull),
                             Bool("yes", true),
                             Bool("no", false),
                             Float("half", 0.5),
                             Duration("d1", 1500ms),
                             Duration("d2", std::chrono::nanoseconds(1234567)),
                             Duration("d3", std::chrono::nanoseconds(1)),
                             Duration("d4", 0s),
                             Duration("d5", 20min),
                             Time("t", core::SysTime(std::chrono::milliseconds(1704067200500))),
                             Json("obj", R"({"k": [1, 2]})"),
                             Strings("list", {"a", "b\""}),
                         });
    parent.Info("parent untouched");

    auto lines = readLines(dir / "f.log");
    ASSERT_EQ(lines.size(), 2u);
    auto parts = splitTabs(lines[0]);
    ASSERT_EQ(parts.size(), 4u) << lines[0];
    EXPECT_EQ(parts[3],
              R"({"component": "api", "plugin": "rate", "attempt": 2, )"
              R"("text": "a\"b\\c\nd\te\u0001 é", "bad": "x\ufffdy", "neg": -5, "big": 18446744073709551615, )"
              R"("yes": true, "no": false, "half": 0.5, )"
              R"("d1": 1500, "d2": 1.234567, "d3": 0.000001, "d4": 0, "d5": 1200000, )"
              R"("t": "2024-01-01T00:00:00.500Z", "obj": {"k": [1, 2]}, "list": ["a", "b\""]})");
    EXPECT_EQ(splitTabs(lines[1]).at(3), R"({"component": "api"})");
}

TEST(Logger, OutputThatCannotBeOpenedKeepsTheLoggerInUse) {
    vqtest::ScratchDir dir;
    std::string good = dir / "good.log", second = dir / "second.log";
    std::string missing = dir / "no/such/dir/x.log";
    InitLogger("info", false, {good});
    InitLogger("debug", false, {second, missing});
    Instance().Debug("not at debug: the old level stays");
    Instance().Info("still here");

    auto lines = readLines(good);
    ASSERT_EQ(lines.size(), 2u);
    auto failed = splitTabs(lines[0]);
    ASSERT_EQ(failed.size(), 4u);
    EXPECT_EQ(failed[1], "ERROR");
    EXPECT_EQ(failed[2], "failed to init logger, going to use default");
    EXPECT_EQ(failed[3], R"({"error": "open )" + missing + R"(: No such file or directory"})");
    EXPECT_EQ(splitTabs(lines[1]).at(2), "still here");
    EXPECT_TRUE(readLines(second).empty());
}

TEST(LoggerDeathTest, FailedFirstInitFallsBackToTheDefaultLogger) {
    freshProcessDeathTests();
    EXPECT_EXIT(
        {
            stdoutToStderr();
            InitLogger("debug", true, {"/nonexistent-vq-dir/sub/x.log"});
            Instance().Debug("dropped: the default logger is at info");
            Instance().Info("after");
            core::Exit(0);
        },
        testing::ExitedWithCode(0),
        "^[^\t\n]+\tERROR\tfailed to init logger, going to use default\t"
        "\\{\"error\": \"open /nonexistent-vq-dir/sub/x.log: No such file or directory\"\\}\n"
        "[^\t\n]+\tINFO\tafter\n$");
}

TEST(Logger, ConcurrentLinesArriveWholeInPipesAndFiles) {
    // A pipe takes a long line in pieces; the lines of several threads must still not mix.
    vqtest::ScratchDir dir;
    std::string fifo = dir / "pipe", file = dir / "lines.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string piped;
    bool released = false;  // the logger closed its end of the pipe
    std::thread reader([&] {
        int fd = ::open(fifo.c_str(), O_RDONLY);
        char buf[65536];
        auto giveUp = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < giveUp) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) {
                released = n == 0;
                break;
            }
            piped.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
    });
    InitLogger("info", false, {fifo, file});

    constexpr int kThreads = 8, kLines = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([t] {
            Logger l = Instance().With({Int("thread", t)});
            // Within the bound of one value, and a line of two of them longer than a pipe's
            // atomic write.
            std::string pad(3000 + t * 100, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i)
                l.Info(std::to_string(t) + ":" + std::to_string(i) + ":" + pad, {String("pad", pad)});
        });
    for (auto& w : writers) w.join();
    // Replacing the logger releases the pipe, and the reader sees its end.
    InitLogger("info", false, {dir / "other.log"});
    reader.join();
    EXPECT_TRUE(released) << "the replaced logger kept the pipe open";

    auto check = [&](const std::vector<std::string>& lines, const char* what) {
        ASSERT_EQ(lines.size(), size_t{kThreads * kLines}) << what;
        std::vector<int> next(kThreads, 0);
        for (const auto& line : lines) {
            auto parts = splitTabs(line);
            ASSERT_EQ(parts.size(), 4u) << what << ": mixed line";
            // "<thread>:<seq>:<pad>"
            const std::string& msg = parts[2];
            size_t c1 = msg.find(':'), c2 = msg.find(':', c1 + 1);
            ASSERT_TRUE(c1 == 1 && c2 != std::string::npos) << what << ": mixed message";
            int t = msg[0] - '0';
            ASSERT_TRUE(t >= 0 && t < kThreads) << what;
            EXPECT_EQ(msg.substr(c1 + 1, c2 - c1 - 1), std::to_string(next[t]++)) << what;
            EXPECT_TRUE(msg.compare(c2 + 1, std::string::npos,
                                    std::string(3000 + t * 100, static_cast<char>('a' + t))) == 0)
                << what << ": mixed message";
            EXPECT_EQ(parts[3], "{\"thread\": " + std::to_string(t) + ", \"pad\": \"" +
                                    std::string(3000 + t * 100, static_cast<char>('a' + t)) + "\"}")
                << what;
        }
    };
    std::vector<std::string> pipeLines;
    std::stringstream ss(piped);
    for (std::string l; std::getline(ss, l);) pipeLines.push_back(l);
    check(pipeLines, "pipe");
    check(readLines(file), "file");
}

TEST(LoggerDeathTest, FatalFlushesThenWritesTheLineAndExitsWithOne) {
    freshProcessDeathTests();
    // The child runs this body again from the start: it must write where the parent reads.
    std::optional<vqtest::ScratchDir> dir;
    std::string path;
    if (const char* inherited = std::getenv("VQ_TEST_FATAL_LOG")) {
        path = inherited;
    } else {
        dir.emplace();
        path = *dir / "fatal.log";
        setenv("VQ_TEST_FATAL_LOG", path.c_str(), 1);
    }
    EXPECT_EXIT(
        {
            stdoutToStderr();
            InitLogger("info", false, {"stdout", path});
            SetBeforeFatal([] { ::write(STDOUT_FILENO, "reports flushed\n", 16); });
            Fatal("cannot start", core::Error::New("no database"));
        },
        testing::ExitedWithCode(1),
        "^reports flushed\n[^\t\n]+\tFATAL\tcannot start\t\\{\"error\": \"no database\"\\}\n$");
    unsetenv("VQ_TEST_FATAL_LOG");
    auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(splitTabs(lines[0]).at(1), "FATAL");
}

TEST(LoggerDeathTest, FatalWithoutErrorAndFromAChildLogger) {
    freshProcessDeathTests();
    // No error: no fields at all. A component's own Fatal ends the process the same way.
    EXPECT_EXIT(
        {
            stdoutToStderr();
            Fatal("bye", std::nullopt);
        },
        testing::ExitedWithCode(1), "^[^\t\n]+\tFATAL\tbye\n$");
    EXPECT_EXIT(
        {
            stdoutToStderr();
            Instance().With({String("component", "cron.Manager")}).Fatal("stop");
        },
        testing::ExitedWithCode(1), "\tFATAL\tstop\t\\{\"component\": \"cron.Manager\"\\}\n$");
}

TEST(LoggerDeathTest, PlainLinesBeforeTheLoggerExists) {
    freshProcessDeathTests();
    EXPECT_EXIT(
        {
            stdoutToStderr();
            PrintFatalAndExit(12, "failed to read config {}", "/etc/x.yaml");
        },
        testing::ExitedWithCode(12), "^\\[FATAL\\]: failed to read config /etc/x.yaml\n$");
    // A format that already ends in a newline leaves an empty line after it.
    EXPECT_EXIT(
        {
            stdoutToStderr();
            PrintFatalAndExit(101, "bad flag\n");
        },
        testing::ExitedWithCode(101), "^\\[FATAL\\]: bad flag\n\n$");
    EXPECT_EXIT(
        {
            stdoutToStderr();
            PrintInfo("loaded {} keys", 3);
            core::Exit(0);
        },
        testing::ExitedWithCode(0), "^\\[INFO\\]: loaded 3 keys\n$");
}
