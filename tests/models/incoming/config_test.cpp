/*
 * Drives a config manager that keeps a state and a list of disabled accounts in one JSON file, and
 * checks the bytes it leaves, the values it returns and its errors. A test typically writes the
 * file directly, calls the manager and reads the file back; one manager serves several contents in
 * a row, so it has to read the file afresh at each call. File operations pass through a layer that
 * can be told to fail. Tests with malformed content set a shutdown callback and clear it at the
 * end.
 */
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "models/incoming/config.h"
#include "shutdown/shutdown.h"
#include "support/fault_fs.h"
#include "support/log_capture.h"
#include "support/scratch.h"

namespace {

using namespace vq;
using models::incoming::Config;
using models::incoming::defaultConfigManager;
using vqtest::FaultFs;

// The order of the members matters: path is built from dir, and mgr from path and fs. The file
// itself does not exist until a test writes it.
struct IncomingConfigTest : ::testing::Test {
    vqtest::ScratchDir dir;
    std::string path = dir / "incoming.json";
    std::shared_ptr<FaultFs> fs = std::make_shared<FaultFs>();
    defaultConfigManager mgr{path, instr::log::Instance(), fs};

    // The 0640 mode is what RewritesInPlaceAndSyncs expects to find again after a change.
    void write(const std::string& text) { vqtest::WriteFile(path, text, 0640); }
    std::string read() const { return vqtest::ReadFile(path); }
};

// What the file holds after one change, byte for byte.
TEST_F(IncomingConfigTest, ChangesRewriteTheFileInItsOwnForm) {
    struct Case {
        const char* name;
        std::string before;
        bool disable;
        std::string account;
        std::string after;
    } cases[] = {
        {"first disabled account", R"({"state": "enabled"})", true, "x",
         "{\n    \"state\": \"enabled\",\n    \"disabled_accounts\": [\n        \"x\"\n    ]\n}"},
        {"appended at the end", R"({"state":"enabled","disabled_accounts":["b"]})", true, "a",
         "{\n    \"state\": \"enabled\",\n    \"disabled_accounts\": [\n        \"b\",\n        \"a\"\n    ]\n}"},
        {"a name that differs in case is another account", R"({"state":"enabled","disabled_accounts":["X"]})", true,
         "x", "{\n    \"state\": \"enabled\",\n    \"disabled_accounts\": [\n        \"X\",\n        \"x\"\n    ]\n}"},
        {"the last one enabled leaves no list", R"({"state":"enabled","disabled_accounts":["x"]})", false, "x",
         "{\n    \"state\": \"enabled\"\n}"},
        {"every copy of the name goes", R"({"state":"enabled","disabled_accounts":["x","y","x"]})", false, "x",
         "{\n    \"state\": \"enabled\",\n    \"disabled_accounts\": [\n        \"y\"\n    ]\n}"},
        {"unknown keys are dropped", R"({"state":"enabled","other":1})", true, "<a&b>",
         "{\n    \"state\": \"enabled\",\n    \"disabled_accounts\": [\n        \"\\u003ca\\u0026b\\u003e\"\n    ]\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.before);
        auto st = c.disable ? mgr.DisableAccount(c.account) : mgr.EnableAccount(c.account);
        ASSERT_TRUE(st) << st.error().Message();
        EXPECT_EQ(read(), c.after);
    }
}

TEST_F(IncomingConfigTest, NothingChangesWhenThereIsNothingToDo) {
    // The account is "x" in each case, and the call has to succeed although it changes nothing.
    struct Case {
        const char* name;
        std::string before;
        bool disable;
    } cases[] = {
        {"server off, disable", R"({"state":"disabled","disabled_accounts":["y"]})", true},
        {"server off, enable", R"({"state":"disabled","disabled_accounts":["x"]})", false},
        {"state empty counts as off", R"({"disabled_accounts":["x"]})", false},
        {"already disabled", R"({"state":"enabled","disabled_accounts":["x"]})", true},
        {"not disabled", R"({"state":"enabled","disabled_accounts":["y"]})", false},
        {"empty file", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.before);
        auto st = c.disable ? mgr.DisableAccount("x") : mgr.EnableAccount("x");
        ASSERT_TRUE(st) << st.error().Message();
        // The inputs are compact JSON or empty, while a rewrite would indent them, so even a
        // rewrite with equal values would show here.
        EXPECT_EQ(read(), c.before);
    }
}

TEST_F(IncomingConfigTest, ReadsWhatTheFileSays) {
    write(R"({"state":"disabled","disabled_accounts":["x","y"]})");
    auto cfg = mgr.GetIncomingConfig();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(*cfg, (Config{"disabled", {"x", "y"}}));

    // An empty object gives an empty state, but an empty file reads as "disabled". Both count as
    // off when an account is changed.
    write("{}");
    cfg = mgr.GetIncomingConfig();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(*cfg, Config{});

    write("");
    cfg = mgr.GetIncomingConfig();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(*cfg, (Config{"disabled", {}}));
}

TEST_F(IncomingConfigTest, AMissingFileIsOffAndIsNeverCreated) {
    auto cfg = mgr.GetIncomingConfig();
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(*cfg, (Config{"disabled", {}}));
    // With no file the state is off, so both changes succeed without doing anything and without
    // creating the file.
    EXPECT_TRUE(mgr.DisableAccount("x"));
    EXPECT_TRUE(mgr.EnableAccount("x"));
    EXPECT_FALSE(vqtest::Exists(path));
}

TEST_F(IncomingConfigTest, AnUnreadableFileIsAnErrorThatStopsNothing) {
    ::mkdir(path.c_str(), 0700);  // a directory in the file's place
    std::atomic<int> stops = 0;
    shutdown::SetCallback([&] { ++stops; });
    auto cfg = mgr.GetIncomingConfig();
    ASSERT_FALSE(cfg);
    // A directory can be opened for reading, and only the read itself fails, which is why the
    // message says "read" and not "open".
    EXPECT_EQ(cfg.error().Message(), "failed to read file \"" + path + "\": read " + path + ": Is a directory");
    auto st = mgr.DisableAccount("x");
    ASSERT_FALSE(st);
    // rfind with position 0 matches only at the start, so this checks the prefix without repeating
    // the whole message.
    EXPECT_EQ(st.error().Message().rfind("disable account failed: failed to read file ", 0), 0u);
    // A failed read is only returned to the caller; malformed content is what calls the shutdown
    // callback.
    EXPECT_EQ(stops, 0);
    // The callback refers to the local counter, so it has to be cleared before the test returns.
    shutdown::SetCallback(nullptr);
}

TEST_F(IncomingConfigTest, MalformedContentStopsTheService) {
    vqtest::LogCapture log(dir);
    std::atomic<int> stops = 0;
    shutdown::SetCallback([&] { ++stops; });
    struct Case {
        const char* text;
        const char* err;
    } cases[] = {
        {"{\"state\":", "unexpected end of JSON input"},
        {R"({"state": 1})", "json: cannot unmarshal number into field state of type string"},
        {R"({"disabled_accounts": "x"})", "json: cannot unmarshal string into field disabled_accounts of type array"},
    };
    // Each case decodes the file twice, once in GetIncomingConfig and once in EnableAccount, and
    // each decode asks for one stop. The count therefore goes 1, 2 for the first case and ends at
    // 6.
    int want = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write(c.text);
        auto cfg = mgr.GetIncomingConfig();
        ASSERT_FALSE(cfg);
        // The decode error itself, not wrapped: the reason and the content went to the log.
        EXPECT_EQ(cfg.error().Message(), c.err);
        EXPECT_EQ(stops, ++want);
        // Counted before EnableAccount decodes the same content again.
        EXPECT_EQ(log.WithMessage(std::string("unmarshal incoming config failed: ") + c.err + ", content: " + c.text).size(),
                  1u);
        auto st = mgr.EnableAccount("x");
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Message(), std::string("enable account failed: ") + c.err);
        EXPECT_EQ(stops, ++want);
        // Content that cannot be decoded is left as it was, not replaced by a default.
        EXPECT_EQ(read(), c.text);
    }
    shutdown::SetCallback(nullptr);
}

// Whatever the file holds, the stop's reason is one log line that quotes only its start.
TEST_F(IncomingConfigTest, AHugeMalformedFileIsQuotedOnOneBoundedLine) {
    vqtest::LogCapture log(dir);
    // The malformed text asks for a stop here too; this test looks only at the log line, so the
    // callback does nothing.
    shutdown::SetCallback([] {});
    // The string is never closed, so decoding fails. The start has 12 bytes and each round adds
    // 15, which makes 300012 bytes in all, far above the 4096 allowed for the line.
    std::string text = "{\"state\":\n\t\"";
    for (int i = 0; i < 20000; ++i) text += "line\twith\ttabs\n";
    write(text);
    ASSERT_FALSE(mgr.GetIncomingConfig());
    auto lines = log.Lines();
    auto line = std::find_if(lines.begin(), lines.end(),
                             [](const auto& l) { return l.find("unmarshal incoming config failed") != l.npos; });
    ASSERT_NE(line, lines.end());
    EXPECT_LT(line->size(), 4096u);
    EXPECT_NE(line->find("[cut, " + std::to_string(text.size()) + " bytes in all]"), std::string::npos);
    // Newlines and tabs of the file appear as backslash escapes, so the entry stays on one line.
    EXPECT_NE(line->find("content: {\"state\":\\n\\t\"line\\twith"), std::string::npos) << *line;
    // Time, level, message and the fields: nothing of the file splits the columns.
    EXPECT_EQ(std::count(line->begin(), line->end(), '\t'), 3) << *line;
    shutdown::SetCallback(nullptr);
}

// The file keeps its inode, owner and mode: it is rewritten in place, and synced before the
// change is reported.
TEST_F(IncomingConfigTest, RewritesInPlaceAndSyncs) {
    write(R"({"state":"enabled"})");
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_TRUE(mgr.DisableAccount("x"));
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // Writing a new file and renaming it over the old one would give another inode.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);

    // "y" is not disabled yet, so this call has to write and reaches the sync. Repeating "x" would
    // change nothing and never get there.
    fs->Inject(FaultFs::Op::Fsync, EIO);
    auto st = mgr.DisableAccount("y");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "failed to write to file \"" + path + "\": sync " + path + ": Input/output error");

    // Clears the sync fault first, so the open fault is the only one left. The file is opened for
    // reading before anything is written, so the error is a read failure.
    fs->Heal();
    fs->Inject(FaultFs::Op::Open, EACCES);
    st = mgr.EnableAccount("x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "enable account failed: failed to read file \"" + path + "\": open " + path + ": Permission denied");
}

}  // namespace
