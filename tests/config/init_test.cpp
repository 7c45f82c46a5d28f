// Start-up loading as the commands see it: the printed lines, the exit codes, the rules.
#include <fcntl.h>

#include <thread>

#include <gtest/gtest.h>

#include "config/config.h"
#include "core/exit.h"
#include "helpers.h"

using namespace vq;
using namespace vq::config;
using namespace vq::config::testing;
using namespace std::chrono_literals;
using ::testing::ExitedWithCode;

namespace {

// Runs initConfig with its output on standard error, where the death-test matcher looks.
void initToStderr(const std::string& config, const std::string& envFile) {
    // Redirects the descriptor of the whole process, so this helper belongs inside EXPECT_EXIT,
    // where it runs in the child. It has to come before initConfig, whose first lines would
    // otherwise be missing from the matched text.
    StdoutToStderr();
    initConfig(config, envFile);
    // Reached when initConfig comes back instead of ending the process. The extra line and the
    // exit code 0 then both contradict the expected failure.
    std::fprintf(stderr, "RETURNED\n");
    std::fflush(stderr);
    core::Exit(0);
}

class InitConfig : public ::testing::Test {
protected:
    void SetUp() override {
        // The record is shared by the whole process, so values loaded by an earlier test would
        // still be there.
        Instance() = QuarantineConfig{};
        // Keep the runner's environment from overriding the test files.
        for (const char* n : {"STORAGE_ROOTDIR", "CLEANER_ROOTDIR", "CLEANER_TTLHOURS", "MTA_TYPE", "MTA_TIMEOUT",
                              "SENTRY_ENABLED", "SENTRY_DSN"})
            env.Unset(n);
    }
    ScratchDir dir;
    EnvGuard env;
};

TEST_F(InitConfig, NoConfigFlagIsTheOnlyLine) {
    // Parsing this file would end with code 2, as EnvFileThatCannotBeReadExits2 shows. Code 1 with
    // the fatal line alone means that the missing config path is noticed before the env file is
    // touched.
    auto envFile = dir.write("bad.env", "this does not parse\n");  // never read
    EXPECT_EXIT(initToStderr("", envFile), ExitedWithCode(1), "^\\[FATAL\\]: Config file hasn't been provided\n$");
}

TEST_F(InitConfig, PrintsItsStepsAndLoads) {
    auto cfg = dir.write("q.yaml", kValidYaml);
    ::testing::internal::CaptureStdout();
    initConfig(cfg, "");
    std::string out = ::testing::internal::GetCapturedStdout();
    // The wording is compared byte for byte. With an empty env file name the lines simply have
    // nothing where the name would stand, and loading goes on.
    EXPECT_EQ(out, "[INFO]: loading variables from \n"
                   "[INFO]:  isn't exists, skip\n"
                   "[INFO]: read config from " + cfg + "\n");
    EXPECT_EQ(Instance().Storage.RootDir, "/var/q");
    EXPECT_EQ(Instance().Cleaner.TTLHours, 24);
    // The file has no mta section; both values are the defaults that checkRequired fills in.
    EXPECT_EQ(Instance().MTA.Type, "exim");
    EXPECT_EQ(Instance().MTA.Timeout, 10s);

    auto missing = dir / "missing.env";
    ::testing::internal::CaptureStdout();
    initConfig(cfg, missing);
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[INFO]: loading variables from " + missing + "\n"
                   "[INFO]: " + missing + " isn't exists, skip\n"
                   "[INFO]: read config from " + cfg + "\n");
}

TEST_F(InitConfig, EnvFileFeedsOverridesButLosesToTheProcess) {
    // Loading the env file puts its variables into this process, so each one is tracked beforehand
    // and removed again when the fixture ends.
    env.Set("STORAGE_ROOTDIR", "/pre-set").Track("CLEANER_ROOTDIR").Track("MTA_TIMEOUT").Track("VQ_T_ONLY_IN_ENV_FILE");
    // The two roots must come out equal or checkRequired would end the process. Storage keeps the
    // "/pre-set" of the process despite the file's other value, and cleaner gets the same path
    // from the file.
    auto envFile = dir.write("q.env",
                             "STORAGE_ROOTDIR=/from-env-file\n"
                             "CLEANER_ROOTDIR=/pre-set\n"
                             "MTA_TIMEOUT=45s\n"  // the config file has no mta.timeout
                             "VQ_T_ONLY_IN_ENV_FILE=x\n");
    auto cfg = dir.write("q.yaml", kValidYaml);
    ::testing::internal::CaptureStdout();
    initConfig(cfg, envFile);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Instance().Storage.RootDir, "/pre-set");
    EXPECT_EQ(Instance().Cleaner.RootDir, "/pre-set");
    EXPECT_EQ(Instance().MTA.Timeout, 10s);  // the variable had no key to override; rule 5 applies
    // A variable that matches no config key is still exported to the process.
    EXPECT_STREQ(getenv("VQ_T_ONLY_IN_ENV_FILE"), "x");
    EXPECT_STREQ(getenv("STORAGE_ROOTDIR"), "/pre-set");
}

TEST_F(InitConfig, EnvFileThatCannotBeReadExits2) {
    auto cfg = dir.write("q.yaml", kValidYaml);
    // A folder can be opened but not read, which is an error, unlike a missing env file, which is
    // skipped.
    EXPECT_EXIT(initToStderr(cfg, dir.path()), ExitedWithCode(2),
                "\\[FATAL\\]: failed to read '" + dir.path() + "': read " + dir.path() + ": Is a directory\n$");
    // The second line has a blank where "=" is expected. The pattern is anchored at both ends, so
    // the message can give the line number but nothing of the line's text.
    auto bad = dir.write("bad.env", "OK=1\nSECRET_LINE secret-value\n");
    EXPECT_EXIT(initToStderr(cfg, bad), ExitedWithCode(2),
                "^\\[INFO\\]: loading variables from " + bad + "\n\\[FATAL\\]: failed to read '" + bad +
                    "': line 2: expected \"=\" after the variable name\n$");
}

TEST_F(InitConfig, ConfigFileThatCannotBeReadExits11) {
    // Unlike the env file, the config file must exist. Extensions are matched by case, so "YAML"
    // is refused although the content is valid. In the broken JSON the text ends after 12
    // characters, and the error points at column 13, just past them.
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {dir / "missing.yaml", "open " + dir / "missing.yaml" + ": No such file or directory"},
        {dir.write("q.YAML", kValidYaml), "unsupported config file extension \"YAML\""},
        {dir.write("q.xml", "<x/>"), "unsupported config file extension \"xml\""},
        {dir.write("noext", kValidYaml), "unsupported config file extension \"\""},
        {dir.write("broken.json", "{\"storage\": "), "line 1, column 13: incomplete JSON"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(initToStderr(c.path, ""), ExitedWithCode(11),
                    "\\[INFO\\]: read config from " + c.path + "\n\\[FATAL\\]: failed to read config from the dir " +
                        c.path + ": " + c.error + "\n$")
            << c.path;
    }
}

TEST_F(InitConfig, ValueThatCannotBeDecodedExits12) {
    // The value is a quoted text without a unit. The file itself reads correctly, so the failure
    // falls to the decoding step with code 12 and not to the reading step with code 11.
    auto cfg = dir.write("q.yaml", std::string(kValidYaml) + "mta:\n  timeout: \"10\"\n");
    EXPECT_EXIT(initToStderr(cfg, ""), ExitedWithCode(12),
                "\\[FATAL\\]: failed to init config: 'mta.timeout': time: missing unit in duration \"10\"\n$");
    // An override is decoded like the file's value it replaces.
    auto ok = dir.write("ok.yaml", kValidYaml);
    // The child of the death test inherits this variable, which replaces the file's valid 24.
    env.Set("CLEANER_TTLHOURS", "a day");
    EXPECT_EXIT(initToStderr(ok, ""), ExitedWithCode(12),
                "failed to init config: 'cleaner.ttlhours': cannot parse \"a day\" as an integer\n$");
}

TEST_F(InitConfig, SecretsNeverReachTheOutput) {
    // The last value cannot be decoded, so the run fails while the tree already holds the three
    // secrets.
    auto cfg = dir.write("q.yaml", std::string(R"(server:
  rspamdtoken: secret-rspamd
brasknode:
  token: secret-node
sentry:
  enabled: true
  dsn: https://secret-dsn@host/1
storage:
  rootdir: /a
cleaner:
  rootdir: /b
  ttlhours: "many"
)"));
    auto out = dir / "out.txt";
    auto runTo = [&](const std::string& config) {
        // Standard output goes to a file because the death-test matcher sees standard error alone.
        // O_TRUNC clears the first run's text before the second run.
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        initConfig(config, "");
        core::Exit(0);
    };
    EXPECT_EXIT(runTo(cfg), ExitedWithCode(12), "");
    std::string text = ReadFile(out);
    // Finding the key first proves that the output was captured; the missing word "secret" would
    // mean nothing in an empty file.
    EXPECT_NE(text.find("'cleaner.ttlhours'"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;

    // This file decodes and then breaks the rules, so the output of the later stage is searched as
    // well.
    auto rules = dir.write("r.yaml", "server:\n  rspamdtoken: secret-rspamd\nbrasknode:\n  token: secret-node\n"
                                     "sentry:\n  dsn: https://secret-dsn@host/1\nmta:\n  type: bad\n");
    EXPECT_EXIT(runTo(rules), ExitedWithCode(1), "");
    text = ReadFile(out);
    EXPECT_NE(text.find("wrong config"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

// ---- checkRequired ----

void checkToStderr(const QuarantineConfig& c) {
    StdoutToStderr();
    // Places the record directly, so the rules are tested without any file or variable.
    Instance() = c;
    checkRequired();
    std::fprintf(stderr, "RETURNED type=%s timeout=%lld\n", Instance().MTA.Type.c_str(),
                 static_cast<long long>(Instance().MTA.Timeout.count()));
    std::fflush(stderr);
    core::Exit(0);
}

// The smallest record that passes: equal roots and 24 hours. The MTA type and timeout stay unset,
// since checkRequired supplies them.
QuarantineConfig validConfig() {
    QuarantineConfig c;
    c.Storage.RootDir = c.Cleaner.RootDir = "/var/q";
    c.Cleaner.TTLHours = 24;
    return c;
}

// Part of a regular expression, hence the escaped parentheses. It starts at the tab because the
// text before it on the line varies, and the callers match that with [^\n]*.
const char* kFatalLine = "\tFATAL\twrong config, see error\\(s\\) above\n$";

TEST_F(InitConfig, CheckRequiredRules) {
    struct Case {
        const char* name;
        // The lambdas capture nothing, so they convert to plain function pointers. Each one spoils
        // or varies a single field of validConfig.
        void (*change)(QuarantineConfig&);
        std::string message;  // empty: the configuration passes
    } cases[] = {
        {"valid", [](QuarantineConfig&) {}, ""},
        {"both roots empty", [](QuarantineConfig& c) { c.Storage.RootDir = c.Cleaner.RootDir = ""; }, ""},
        {"trailing slash", [](QuarantineConfig& c) { c.Cleaner.RootDir = "/var/q/"; },
         "storage root dir and cleaner root dir must be the same"},
        {"sentry without dsn", [](QuarantineConfig& c) { c.Sentry.Enabled = true; },
         "sentry enabled but 'dsn' is missing"},
        {"sentry off without dsn", [](QuarantineConfig& c) { c.Sentry.Enabled = false; }, ""},
        {"sentry with dsn", [](QuarantineConfig& c) { c.Sentry = {true, "https://k@h/1", false, ""}; }, ""},
        {"ttl 23", [](QuarantineConfig& c) { c.Cleaner.TTLHours = 23; }, "cleaner TTL must be greater than 24 hours"},
        {"ttl 25", [](QuarantineConfig& c) { c.Cleaner.TTLHours = 25; }, ""},
        {"type Exim", [](QuarantineConfig& c) { c.MTA.Type = "Exim"; },
         "unknown mta.type\t[{]\"value\": \"Exim\"[}]"},
        {"type postfix", [](QuarantineConfig& c) { c.MTA.Type = "postfix"; }, ""},
    };
    for (const auto& c : cases) {
        // A fresh record for each row keeps changes from adding up. The limit for the TTL lies at
        // 24: 23 is refused, while 24, as in the row "valid", and 25 pass. Roots are compared as
        // texts, so "/var/q/" differs from "/var/q".
        QuarantineConfig cfg = validConfig();
        c.change(cfg);
        if (c.message.empty()) {
            EXPECT_EXIT(checkToStderr(cfg), ExitedWithCode(0), "^RETURNED") << c.name;
        } else {
            // As [^\n]* cannot cross a line end, the pattern allows exactly one error line before
            // the fatal one, so a second broken rule would fail the row.
            EXPECT_EXIT(checkToStderr(cfg), ExitedWithCode(1),
                        "^[^\n]*\tERROR\t" + c.message + "\n[^\n]*" + kFatalLine)
                << c.name;
        }
    }
}

TEST_F(InitConfig, CheckRequiredWritesTheMtaDefaults) {
    QuarantineConfig c = validConfig();
    // Runs in the test process itself, because a valid record makes checkRequired return.
    Instance() = c;
    checkRequired();
    EXPECT_EQ(Instance().MTA.Type, "exim");
    EXPECT_EQ(Instance().MTA.Timeout, 10s);

    c.MTA.Type = "postfix";
    c.MTA.Timeout = -3s;  // only zero is replaced
    Instance() = c;
    checkRequired();
    EXPECT_EQ(Instance().MTA.Type, "postfix");
    EXPECT_EQ(Instance().MTA.Timeout, -3s);
}

TEST_F(InitConfig, EveryFailedRuleIsLoggedBeforeTheFatalLine) {
    // Breaks all four rules at once. The pattern lists the errors in the order of the checks, so
    // stopping at the first failure or changing the order fails the test.
    QuarantineConfig c;
    c.Storage.RootDir = "/a";
    c.Cleaner.RootDir = "/b";
    c.Sentry.Enabled = true;
    c.Cleaner.TTLHours = 1;
    c.MTA.Type = "sendmail";
    EXPECT_EXIT(checkToStderr(c), ExitedWithCode(1),
                "^[^\n]*\tERROR\tstorage root dir and cleaner root dir must be the same\n"
                "[^\n]*\tERROR\tsentry enabled but 'dsn' is missing\n"
                "[^\n]*\tERROR\tcleaner TTL must be greater than 24 hours\n"
                "[^\n]*\tERROR\tunknown mta.type\t[{]\"value\": \"sendmail\"[}]\n"
                "[^\n]*" + std::string(kFatalLine));
}

TEST_F(InitConfig, RulesRunOnTheLoadedFile) {
    // The same rules, now reached through a file. No type error is expected, since the absent mta
    // section gets its default.
    auto cfg = dir.write("q.yaml", "storage:\n  rootdir: /var/q\ncleaner:\n  rootdir: /var/q/\n  ttlhours: 23\n");
    EXPECT_EXIT(initToStderr(cfg, ""), ExitedWithCode(1),
                "read config from [^\n]*\n"
                "[^\n]*\tERROR\tstorage root dir and cleaner root dir must be the same\n"
                "[^\n]*\tERROR\tcleaner TTL must be greater than 24 hours\n"
                "[^\n]*" + std::string(kFatalLine));
}

TEST(InstanceRecord, OneRecordForEveryCaller) {
    QuarantineConfig* first = nullptr;
    // Sized before the threads start, so each thread writes its own slot without a lock and
    // nothing is reallocated. The index is captured by value because the loop goes on changing it.
    std::vector<QuarantineConfig*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &Instance(); });
    // All writes have to be finished before the slots are read below.
    for (auto& t : threads) t.join();
    first = &Instance();
    for (auto* p : seen) EXPECT_EQ(p, first);
}

}  // namespace
