// The installation identity: its three files, the reload rule by modification time, the watch
// task, and how start-up tells missing files from other failures.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/error.h"
#include "instr/stat/environment/environment.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/scratch.h"

namespace env = vq::instr::stat::environment;
using namespace std::chrono_literals;
using vq::core::Context;
using vqtest::ScratchDir;

namespace {

// Sets the file's modification time to t, to the nanosecond.
void SetModTime(const std::string& path, std::chrono::system_clock::time_point t) {
    // The time is split into whole seconds and the nanoseconds left over: kT0 + 1ns becomes
    // 1700000000 and 1. The reload rule is tested at that precision, so nothing may be rounded.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
    times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The time has to be set after the content, because writing the file gives it the current time.
void WriteAt(const std::string& path, const std::string& content, std::chrono::system_clock::time_point t) {
    vqtest::WriteFile(path, content);
    SetModTime(path, t);
}

// A fixed time makes the steps between versions exact, whatever the moment of the run or the speed
// of the disk.
const auto kT0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

// Names the three files without creating any, so a test starts with all of them missing. The
// folder is declared first because the paths are built from it.
struct Files {
    ScratchDir dir;
    env::Paths paths{dir / "server.json", dir / "vrid", dir / "vrid-token"};
};

}  // namespace

TEST(Environment, InitWithNoFilesJoinsThreeMissingFilesAndStaysUninitialized) {
    Files f;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto s = env::Init(ctx, f.paths.serverRecord, f.paths.vrid, f.paths.token, 60s, env::Deps{vq::helpers::SystemFileOps(), vq::core::SystemClock()});
    cancel();
    ASSERT_FALSE(s);
    ASSERT_TRUE(s.error().IsJoined());
    ASSERT_EQ(s.error().Causes().size(), 3u);
    // The causes come in the order vrid, token, server record. The vrid fails on open, the other
    // two already on stat, since their modification time is looked at before they are read. A
    // result of 0 from rfind means the message starts with this text.
    EXPECT_EQ(s.error().Causes()[0].Message().rfind("failed to reset VRID: error reading VRID file: open ", 0), 0u);
    EXPECT_EQ(s.error().Causes()[1].Message().rfind("failed to reset VRID-token: failed to stat file ", 0), 0u);
    EXPECT_EQ(s.error().Causes()[2].Message().rfind("failed to reset server record: failed to stat file ", 0), 0u);
    EXPECT_TRUE(env::allErrorsAreNotExist(s.error()));
    // Even after a failed Init the process-wide getters answer, with a placeholder in place of
    // each value.
    EXPECT_EQ(env::VRID(), "uninitialized");
    EXPECT_EQ(env::Token(), "uninitialized");
    EXPECT_EQ(env::ServerID(), "uninitialized");
}

TEST(Environment, InitReadsTrimmedValuesAndBecomesTheProcessRecord) {
    Files f;
    vqtest::WriteFile(f.paths.vrid, "  vrid-1\n");
    vqtest::WriteFile(f.paths.token, "\ttok-1 \n");
    // Only id is used; the other fields, nested ones included, must not disturb the reading.
    vqtest::WriteFile(f.paths.serverRecord, R"({"ip": "192.0.2.1", "id": "srv-1", "extra": {"a": [1]}})");
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto s = env::Init(ctx, f.paths.serverRecord, f.paths.vrid, f.paths.token, 60s, env::Deps{vq::helpers::SystemFileOps(), vq::core::SystemClock()});
    cancel();
    ASSERT_TRUE(s) << s.error().Message();
    // The free functions read the record that Init has just put in place, and the surrounding
    // blanks and newlines are gone.
    EXPECT_EQ(env::VRID(), "vrid-1");
    EXPECT_EQ(env::Token(), "tok-1");
    EXPECT_EQ(env::ServerID(), "srv-1");
    EXPECT_EQ(env::Instance()->interval(), 60s);
}

TEST(Environment, MixedFailuresAreNotAllMissingFiles) {
    Files f;
    // The vrid and token files stay missing while this one is there but broken, so the join mixes
    // two missing files with a parse error.
    vqtest::WriteFile(f.paths.serverRecord, "{not json");
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto s = env::Init(ctx, f.paths.serverRecord, f.paths.vrid, f.paths.token, 60s, env::Deps{vq::helpers::SystemFileOps(), vq::core::SystemClock()});
    cancel();
    ASSERT_FALSE(s);
    // One cause of another kind is enough for a no, so start-up cannot take a damaged file for one
    // that has not arrived yet.
    EXPECT_FALSE(env::allErrorsAreNotExist(s.error()));
    EXPECT_NE(s.error().Message().find("failed to reset server record: error parsing server record file: "),
              std::string::npos)
        << s.error().Message();
}

TEST(Environment, AllErrorsAreNotExist) {
    using vq::core::Error;
    const Error missing = Error::Sys("open", "/x", ENOENT);
    const Error other = Error::New("boom");
    // Wrapping keeps the ENOENT visible, and a join counts only if every cause does, at any depth.
    // An empty join is a no: with nothing in it, nothing is known to be missing.
    struct Case {
        const char* name;
        Error err;
        bool want;
    } cases[] = {
        {"missing file", missing, true},
        {"wrapped missing file", vq::core::Wrap(missing, "failed to reset VRID"), true},
        {"other error", other, false},
        {"permission denied", Error::Sys("open", "/x", EACCES), false},
        {"join of missing files", Error::Join({missing, vq::core::Wrap(missing, "b")}), true},
        {"join with another error", Error::Join({missing, other}), false},
        {"nested joins", Error::Join({Error::Join({missing}), missing}), true},
        {"empty join", Error::Join({}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(env::allErrorsAreNotExist(c.err), c.want) << c.name;
}

TEST(Environment, TokenIsReloadedOnlyWhenItsFileGetsNewer) {
    Files f;
    env::Environment e(f.paths, 60s, env::Deps{vq::helpers::SystemFileOps(), vq::core::SystemClock()});
    WriteAt(f.paths.token, "tok-1", kT0);
    auto r = e.resetVRIDToken();
    // Two answers in one: r tells whether the check succeeded, *r whether the file was read again.
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(e.Token(), "tok-1");

    // The steps build on each other, and each time is compared with that of the last version
    // loaded. After tok-3 at kT0 + 1ns, a file dated an hour earlier is ignored, and tok-5 at kT0
    // + 1s is taken. An empty file counts as a new value and clears the token.
    struct Step {
        const char* name;
        std::string content;
        std::chrono::system_clock::time_point mtime;
        bool reloaded;
        const char* token;
    } steps[] = {
        {"same time", "tok-2", kT0, false, "tok-1"},
        {"one nanosecond later", "tok-3", kT0 + 1ns, true, "tok-3"},
        {"set back into the past", "tok-4", kT0 - 1h, false, "tok-3"},
        {"later again", "  tok-5\n", kT0 + 1s, true, "tok-5"},
        {"empty file", "", kT0 + 2s, true, ""},
    };
    for (const auto& s : steps) {
        WriteAt(f.paths.token, s.content, s.mtime);
        auto got = e.resetVRIDToken();
        ASSERT_TRUE(got) << s.name << ": " << got.error().Message();
        // An unchanged file is a success with the value false, not an error.
        EXPECT_EQ(*got, s.reloaded) << s.name;
        EXPECT_EQ(e.Token(), s.token) << s.name;
    }
}

TEST(Environment, ServerRecordContents) {
    // A record without an id, or a plain null, is a successful read with an empty id. A record
    // that cannot be used is an error and leaves the placeholder. The name of the key is matched
    // without regard to case.
    struct Case {
        const char* name;
        std::string content;
        bool ok;
        const char* serverID;
    } cases[] = {
        {"id", R"({"id": "srv-1"})", true, "srv-1"},
        {"no id counts as read", R"({"name": "host"})", true, ""},
        {"id in another case", R"({"ID": "srv-2"})", true, "srv-2"},
        {"null", "null", true, ""},
        {"id not a string", R"({"id": 42})", false, "uninitialized"},
        {"not an object", R"(["srv-1"])", false, "uninitialized"},
        {"broken", R"({"id": )", false, "uninitialized"},
    };
    for (const auto& c : cases) {
        // Every case needs a new folder and a new record: all files carry the time kT0, so a
        // record used twice would take the second for unchanged.
        Files f;
        env::Environment e(f.paths, 60s, env::Deps{vq::helpers::SystemFileOps(), vq::core::SystemClock()});
        WriteAt(f.paths.serverRecord, c.content, kT0);
        auto r = e.resetServerRecord();
        EXPECT_EQ(bool(r), c.ok) << c.name;
        if (!r) {
            EXPECT_EQ(r.error().Message().rfind("error parsing server record file: ", 0), 0u) << c.name;
        }
        EXPECT_EQ(e.ServerID(), c.serverID) << c.name;
    }
}

TEST(Environment, BrokenServerRecordIsTriedAgainUntilReplaced) {
    Files f;
    env::Environment e(f.paths, 60s, env::Deps{vq::helpers::SystemFileOps(), vq::core::SystemClock()});
    WriteAt(f.paths.serverRecord, R"({"id": "srv-1"})", kT0);
    ASSERT_TRUE(e.resetServerRecord());
    // A broken rewrite keeps the old id and its time, so the same file fails again...
    WriteAt(f.paths.serverRecord, R"({"id": )", kT0 + 1s);
    EXPECT_FALSE(e.resetServerRecord());
    // The second call must fail too. Had the first one remembered the time of the broken file,
    // this call would report it as unchanged and hide the error.
    EXPECT_FALSE(e.resetServerRecord());
    EXPECT_EQ(e.ServerID(), "srv-1");
    // ...and its repair is read even with the same modification time.
    WriteAt(f.paths.serverRecord, R"({"id": "srv-2"})", kT0 + 1s);
    // The remembered time is still kT0 from srv-1, so the repaired file at kT0 + 1s counts as
    // newer and is read.
    auto r = e.resetServerRecord();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(e.ServerID(), "srv-2");
}

TEST(Environment, CheckIntervalBelowOneSecondFallsBackTo1800s) {
    struct Case {
        // The same rule as for the push interval, with another fallback: one second is kept,
        // anything below it becomes 1800 s. No file is touched, so empty paths will do.
        vq::core::Duration configured, want;
    } cases[] = {{0s, 1800s}, {500ms, 1800s}, {-5s, 1800s}, {1s, 1s}, {60s, 60s}};
    for (const auto& c : cases)
        EXPECT_EQ(env::Environment(env::Paths{}, c.configured, env::Deps{vq::helpers::SystemFileOps(), vq::core::SystemClock()}).interval(), c.want) << c.configured.count();
}

TEST(Environment, WatchPicksUpLateFilesAndReadsTheVridOnlyOnce) {
    vqtest::LogCapture& log = vqtest::LogCapture::Get();
    size_t mark = log.Mark();
    Files f;
    auto clock = std::make_shared<vqtest::FakeClock>(vqtest::kSteppedClock);
    auto e = std::make_shared<env::Environment>(f.paths, 60s, env::Deps{.fs = vq::helpers::SystemFileOps(), .clock = clock});
    // This read takes place before the watch starts and has to fail, so that whatever is found
    // later comes from the watch.
    ASSERT_FALSE(e->resetFiles(true));

    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread watcher([&, ctx = ctx] { e->watch(ctx); });
    // One call runs one full round: wait for the n-th sleep, end it, then wait for the next sleep,
    // which begins only when the round is done. The lambda keeps n between calls, hence mutable.
    auto tick = [&, n = 1]() mutable {
        ASSERT_TRUE(clock->WaitForSleeps(n));
        clock->Step();
        ASSERT_TRUE(clock->WaitForSleeps(++n));
    };

    // A tick with the files still missing reports them.
    tick();
    EXPECT_EQ(clock->LastSleep(), 60s);
    EXPECT_NE(log.Since(mark).find("\treset files failed\t"), std::string::npos) << log.Since(mark);

    // The files appear later: the next tick reads them; an empty vrid counts as read.
    vqtest::WriteFile(f.paths.vrid, "");
    WriteAt(f.paths.token, "secret-token-1", kT0);
    WriteAt(f.paths.serverRecord, R"({"id": "srv-1"})", kT0);
    tick();
    // The value is now empty and no longer the placeholder, which marks the vrid as read.
    EXPECT_EQ(e->VRID(), "");
    EXPECT_EQ(e->Token(), "secret-token-1");
    EXPECT_EQ(e->ServerID(), "srv-1");

    // The vrid is never read again; the token is, once its file is newer.
    vqtest::WriteFile(f.paths.vrid, "vrid-2");
    WriteAt(f.paths.token, "secret-token-2", kT0 + 1s);
    // A new mark, since the failure from the first tick is already in the log and would spoil the
    // check for silence.
    size_t quiet = log.Mark();
    tick();
    EXPECT_EQ(e->VRID(), "");
    EXPECT_EQ(e->Token(), "secret-token-2");
    EXPECT_EQ(log.Since(quiet).find("reset files failed"), std::string::npos);

    cancel();
    watcher.join();
    // Searches the whole captured log for the part both tokens share, so neither value may have
    // been logged at any point.
    EXPECT_EQ(log.Text().find("secret-token"), std::string::npos);
}
