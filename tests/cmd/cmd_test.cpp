// The command tree and the start-up spine, driven through the built binary.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fmt/format.h>

#include "db/db.h"
#include "db/sql/db.h"
#include "instr/sentry/fake_sentry.h"
#include "support/held_write_lock.h"
#include "support/proc.h"
#include "support/scratch.h"
#include "support/wait_until.h"

using vqtest::Proc;

using vqtest::ScratchDir;
using vqtest::WriteFile;

namespace {

// VQ_BINARY is a macro set outside this code and must expand to the path of the built service. The
// tests start that binary as a separate process, so they can judge it only by exit status, output,
// signals and the files it leaves.
const std::string kBin = VQ_BINARY;

// The extra text is appended right after the server block, and its indentation decides where it
// lands: text starting with two spaces adds a key to server, text starting in the first column
// opens a new section. Both root directories are the same path because start-up refuses a config
// in which they differ. Port 0 lets the system pick a free port, so runs side by side do not
// collide. The base is twelve lines long, and the cyclic alias test relies on that number.
std::string validConfig(const ScratchDir& d, const std::string& extra = "") {
    return "storage:\n  rootdir: " + d.path() + "/storage\n"
           "  quarantineindexname: q.db\n  activitymonitorindexname: am.db\n"
           "cleaner:\n  rootdir: " + d.path() + "/storage\n  ttlhours: 24\n  interval: 1h\n  factor: 0.9\n"
           "server:\n  address: 127.0.0.1:0\n  socketaddress: " + d.path() + "/api.sock\n" + extra;
}

// The search resumes one character after the last hit, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

}  // namespace

TEST(Commands, VersionHelpAndUnknownCommand) {
    auto v = vqtest::RunBin({kBin, "version"});
    EXPECT_EQ(v.status, 0);
    // The whole output is compared, so this text has to change together with the version and date
    // the binary reports.
    EXPECT_EQ(v.out, "version=2.2.9-1, date=2026-08-18T14:26:38+0000\n");

    auto bare = vqtest::RunBin({kBin});
    EXPECT_EQ(bare.status, 0);
    EXPECT_NE(bare.out.find("brask quarantine component"), std::string::npos);
    EXPECT_NE(bare.out.find("build-config"), std::string::npos);

    auto unknown = vqtest::RunBin({kBin, "frobnicate"});
    EXPECT_EQ(unknown.status, 1);
    // rfind with a start position of 0 can match only at index 0, which makes this a test for a
    // prefix. Usage errors are looked for on stderr, while the [FATAL] lines of the configuration
    // tests are expected on stdout.
    EXPECT_EQ(unknown.err.rfind("Error: unknown command \"frobnicate\"", 0), 0u) << unknown.err;

    auto badFlag = vqtest::RunBin({kBin, "version", "--no-such-flag"});
    EXPECT_EQ(badFlag.status, 1);
    EXPECT_EQ(badFlag.err.rfind("Error: ", 0), 0u) << badFlag.err;
}

TEST(Commands, ConfigurationFailuresGiveTheirLinesAndCodes) {
    // Each file isolates one cause. conf.YAML has valid contents, so only its upper-case extension
    // can make it fail. undecodable.yaml parses as YAML but gives pushinterval as a string, so it
    // passes the reading step (status 11) and fails at decoding (status 12). envdir is a
    // directory, so reading it as an env file fails although the config beside it is good.
    ScratchDir d;
    WriteFile(d / "ok.yaml", validConfig(d));
    WriteFile(d / "bad.yaml", "storage: [unclosed\n");
    WriteFile(d / "conf.YAML", validConfig(d));
    WriteFile(d / "undecodable.yaml", validConfig(d) + "stat:\n  pushinterval: \"300\"\n");
    std::filesystem::create_directory(d / "envdir");

    struct Case {
        std::vector<std::string> args;
        int status;
        // A part of the expected output, searched for anywhere in stdout. Entries ending in ": "
        // or in an open path stop there because the reason that follows is not checked.
        std::string line;
    } cases[] = {
        {{kBin, "run"}, 1, "[FATAL]: Config file hasn't been provided\n"},
        {{kBin, "run", "--config", d / "ok.yaml", "--env-file", d / "envdir"}, 2, "[FATAL]: failed to read '" + (d / "envdir") + "': "},
        {{kBin, "run", "--config", d / "missing.yaml"}, 11, "[FATAL]: failed to read config from the dir " + (d / "missing.yaml") + ": "},
        {{kBin, "run", "--config", d / "bad.yaml"}, 11, "[FATAL]: failed to read config from the dir "},
        {{kBin, "run", "--config", d / "conf.YAML"}, 11, "[FATAL]: failed to read config from the dir "},
        {{kBin, "run", "--config", d / "undecodable.yaml"}, 12, "[FATAL]: failed to init config: "},
    };
    for (const auto& c : cases) {
        auto r = vqtest::RunBin(c.args, {{"TQ_PROCESSES_TO_RUN", "none"}});
        EXPECT_EQ(r.status, c.status) << c.args.back() << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << c.args.back() << "\n" << r.out;
    }
    // Without a config flag nothing else is printed, not even the env-file lines.
    auto none = vqtest::RunBin({kBin, "run"});
    // The loop above accepts further output around its line; this comparison is of the whole of
    // stdout, so a single extra line fails it.
    EXPECT_EQ(none.out, "[FATAL]: Config file hasn't been provided\n");
}

TEST(Commands, EveryBrokenRuleIsLoggedBeforeTheFatalLine) {
    ScratchDir d;
    // Four rules are broken at once. The two root directories differ only by a trailing slash,
    // which is enough to count as different. A TTL of 23 is refused, while the 24 of validConfig
    // is accepted, whatever the wording of the message suggests.
    WriteFile(d / "c.yaml",
              "storage:\n  rootdir: /a\ncleaner:\n  rootdir: /a/\n  ttlhours: 23\n"
              "sentry:\n  enabled: true\nmta:\n  type: Exim\n");
    auto r = vqtest::RunBin({kBin, "run", "--config", d / "c.yaml"}, {{"TQ_PROCESSES_TO_RUN", "none"}});
    EXPECT_EQ(r.status, 1);
    // The array is in the order in which the service must log the messages, which is not the order
    // of the keys in the file. The loop below carries the offset of the previous message along and
    // requires each next one to lie further on.
    const char* messages[] = {"storage root dir and cleaner root dir must be the same",
                              "sentry enabled but 'dsn' is missing", "cleaner TTL must be greater than 24 hours",
                              "unknown mta.type"};
    size_t last = 0;
    for (const char* m : messages) {
        // A missing message gives npos, the largest size_t, which would pass the "further on"
        // check below. The assertion on npos therefore has to come first.
        size_t at = r.out.find(std::string("\tERROR\t") + m);
        ASSERT_NE(at, std::string::npos) << m << "\n" << r.out;
        EXPECT_GT(at, last);
        last = at;
    }
    EXPECT_NE(r.out.find("{\"value\": \"Exim\"}"), std::string::npos);
    size_t fatal = r.out.find("\tFATAL\twrong config, see error(s) above");
    ASSERT_NE(fatal, std::string::npos);
    EXPECT_GT(fatal, last);
}

TEST(Run, NoneRunsUntilSigtermAndExitsZero) {
    ScratchDir d;
    WriteFile(d / "c.yaml", validConfig(d));
    Proc p({kBin, "run", "--config", d / "c.yaml"}, {{"TQ_PROCESSES_TO_RUN", "none"}});
    // Waiting for a start-up line keeps the signal from arriving in a process that has barely
    // begun, where the default action of SIGTERM would kill it and no clean status 0 could follow.
    ASSERT_TRUE(p.WaitForOutput("quarantine is starting"));
    p.Signal(SIGTERM);
    auto r = p.Wait();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(count(r.out, "stop execution"), 1u);
    EXPECT_NE(r.out.find("\tINFO\tstop execution\t{\"signal\": \"terminated\"}\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[INFO]: loading variables from \n"), std::string::npos);
    EXPECT_NE(r.out.find("[INFO]:  isn't exists, skip\n"), std::string::npos);
}

TEST(Run, SighupStopsLikeSigterm) {
    ScratchDir d;
    WriteFile(d / "c.yaml", validConfig(d));
    Proc p({kBin, "run", "--config", d / "c.yaml"}, {{"TQ_PROCESSES_TO_RUN", "stat,heartbeat,aggregation,cleaner"}});
    ASSERT_TRUE(p.WaitForOutput("running processes"));
    p.Signal(SIGHUP);
    auto r = p.Wait();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("{\"signal\": \"hangup\"}"), std::string::npos);
    // The list is logged exactly as it was passed in, in the same order and without added blanks.
    EXPECT_NE(r.out.find("{\"processes\": \"stat,heartbeat,aggregation,cleaner\"}"), std::string::npos);
}

TEST(Run, UnknownProcessNamesTheItemAsGiven) {
    ScratchDir d;
    WriteFile(d / "c.yaml", validConfig(d));
    // The value is split at commas and the items are neither trimmed nor folded in case. "stat,
    // heartbeat" yields " heartbeat" with its blank, "NONE" is not the known word "none", and the
    // trailing comma of "stat," yields an empty last item, which is refused like an unknown name.
    struct Case {
        std::string value, item;
    } cases[] = {{"stat, heartbeat", " heartbeat"}, {"NONE", "NONE"}, {"stat,", ""}};
    for (const auto& c : cases) {
        auto r = vqtest::RunBin({kBin, "run", "--config", d / "c.yaml"}, {{"TQ_PROCESSES_TO_RUN", c.value}});
        EXPECT_EQ(r.status, 1) << c.value;
        EXPECT_NE(r.out.find("\tFATAL\tunknown process\t{\"process\": \"" + c.item + "\"}"), std::string::npos)
            << c.value << "\n" << r.out;
    }
}

namespace {
// Binds a unix socket at path so that a live socket file exists there.
int bindSocket(const std::string& path) {
    // Returns the bound descriptor, which the caller closes, or -1 when the bind fails. Closing it
    // does not remove the socket's file: the name stays until something unlinks it, so a vanished
    // file in the test below is the work of the service.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // sun_path is a small fixed array (108 bytes on Linux). snprintf cuts a longer path to fit and
    // still terminates it, so the scratch directory's path has to stay short for the right name to
    // be bound.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    return fd;
}
}  // namespace

TEST(Run, OnlyTheAPIServerInstanceRemovesTheSocketAtStop) {
    ScratchDir d;
    WriteFile(d / "c.yaml", validConfig(d));
    std::string sock = d / "api.sock";
    struct stat sb {};

    int fd = bindSocket(sock);
    ASSERT_GE(fd, 0);
    {
        Proc sibling({kBin, "run", "--config", d / "c.yaml"}, {{"TQ_PROCESSES_TO_RUN", "aggregation"}});
        ASSERT_TRUE(sibling.WaitForOutput("running processes"));
        sibling.Signal(SIGTERM);
        EXPECT_EQ(sibling.Wait().status, 0);
    }
    EXPECT_EQ(lstat(sock.c_str(), &sb), 0) << "an aggregation-only instance removed the API socket";

    {
        Proc api({kBin, "run", "--config", d / "c.yaml"}, {{"TQ_PROCESSES_TO_RUN", "apiServer"}});
        ASSERT_TRUE(api.WaitForOutput("running processes"));
        // The awaited line speaks of the processes in general, so the API server gets a moment
        // more to come up before the interrupt.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        api.Signal(SIGINT);
        auto r = api.Wait();
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("{\"signal\": \"interrupt\"}"), std::string::npos);
    }
    EXPECT_NE(lstat(sock.c_str(), &sb), 0);
    close(fd);
}

TEST(BuildConfig, DumpsEffectiveSettingsAndRefusesBadTargets) {
    ScratchDir d;
    // In YAML a blank followed by # starts a comment, so the token's value is only the two words
    // before it.
    WriteFile(d / "c.yaml", validConfig(d, "brasknode:\n  token: secret token # x\n"));
    std::filesystem::create_directory(d / "out");
    // An earlier dump readable by everyone: the new one holding the token is the owner's alone.
    WriteFile(d / "out/quarantine.json", "{}\n");
    ASSERT_EQ(chmod((d / "out/quarantine.json").c_str(), 0644), 0);

    // The last argument is the directory the binary runs in. With no --dir, --name or --extension
    // the dump goes there under its default name, quarantine.json, over the file made above.
    auto json = vqtest::RunBin({kBin, "build-config", "--config", d / "c.yaml"}, {}, d / "out");
    EXPECT_EQ(json.status, 0) << json.out;
    EXPECT_NE(json.out.find("[INFO]: dump to file: quarantine.json\n"), std::string::npos) << json.out;
    std::string dumped = vqtest::ReadFile(d / "out/quarantine.json");
    EXPECT_NE(dumped.find("\n  \"storage\": {"), std::string::npos) << dumped;
    struct stat sb {};
    ASSERT_EQ(stat((d / "out/quarantine.json").c_str(), &sb), 0);
    // Opening an existing file for writing keeps its mode, so 0600 here shows that the mode was
    // set anew and not inherited from the 0644 file.
    EXPECT_EQ(sb.st_mode & 0777, 0600u);

    // An overridden key is written with the overriding value, and the env dump reads back.
    auto env = vqtest::RunBin({kBin, "build-config", "--config", d / "c.yaml", "--dir", d / "out", "--extension", "env"},
                   {{"CLEANER_TTLHOURS", "48"}});
    EXPECT_EQ(env.status, 0) << env.out;
    std::string envText = vqtest::ReadFile(d / "out/quarantine.env");
    EXPECT_NE(envText.find("CLEANER_TTLHOURS=48\n"), std::string::npos) << envText;
    // The first env dump now serves as the config, this time without CLEANER_TTLHOURS in the
    // environment. The 48 can therefore come only from the file, and equal texts show that nothing
    // was lost or changed in writing and reading back.
    auto again = vqtest::RunBin({kBin, "build-config", "--config", d / "out/quarantine.env", "--dir", d / "out", "--name",
                      "again", "--extension", "env"});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(vqtest::ReadFile(d / "out/again.env"), envText);

    auto toml = vqtest::RunBin({kBin, "build-config", "--config", d / "c.yaml", "--extension", "toml"});
    EXPECT_EQ(toml.status, 101);
    EXPECT_NE(toml.out.find("[FATAL]: 'toml' is unsupported extension for the config file\n\n"), std::string::npos);

    auto missingDir = vqtest::RunBin({kBin, "build-config", "--config", d / "c.yaml", "--dir", d / "nope"});
    EXPECT_EQ(missingDir.status, 111);
    EXPECT_NE(missingDir.out.find("[FATAL]: fail to dump config to the dir " + (d / "nope") + ": "), std::string::npos);

    // The link dangles, since its target does not exist. Writing through it would create the
    // target, so the target's absence afterwards shows that the link was not followed.
    std::filesystem::create_symlink(d / "victim", d / "out/link.json");
    auto link = vqtest::RunBin({kBin, "build-config", "--config", d / "c.yaml", "--dir", d / "out", "--name", "link"});
    EXPECT_EQ(link.status, 111);
    EXPECT_FALSE(std::filesystem::exists(d / "victim"));
}

// A dump that the service user owns and reads stays that user's: the new file keeps the old
// one's owner and group (owner-only, as every dump). A run that cannot give them (not root)
// leaves the old file as it was.
TEST(BuildConfig, ADumpOfAnotherOwnerKeepsItsOwnerAndGroup) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to own files as another uid";
    ScratchDir d;
    WriteFile(d / "c.yaml", validConfig(d));
    std::filesystem::create_directory(d / "out");
    const std::string dump = d / "out/quarantine.yaml";
    WriteFile(dump, "old: settings\n");
    ASSERT_EQ(chown(dump.c_str(), 65532, 65532), 0);
    ASSERT_EQ(chmod(dump.c_str(), 0640), 0);

    auto r = vqtest::RunBin({kBin, "build-config", "--config", d / "c.yaml", "--dir", d / "out", "--extension", "yaml"});
    EXPECT_EQ(r.status, 0) << r.out;
    struct stat sb {};
    ASSERT_EQ(stat(dump.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_uid, 65532u);
    EXPECT_EQ(sb.st_gid, 65532u);
    // The mask 07777 takes in the set-id and sticky bits as well. The group's read bit of the
    // earlier 0640 must be gone even though the group itself is kept.
    EXPECT_EQ(sb.st_mode & 07777, 0600u);
    const std::string dumped = vqtest::ReadFile(dump);
    EXPECT_NE(dumped.find("storage:"), std::string::npos) << dumped;
    // A default-constructed directory_iterator is the end of the walk, so this counts the entries
    // of the directory; the one allowed is the dump itself.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d / "out"), {}), 1) << "a temporary file was left";

    // Another user who may write the directory but cannot give the file away.
    ASSERT_EQ(chmod(d.path().c_str(), 0755), 0);
    // The other user must be able to enter the scratch directory and read the config, or the run
    // would already fail at reading it with status 11. The directory open to everyone lets that
    // user replace a file he does not own, so only the failed chown stands between the run and the
    // old dump.
    ASSERT_EQ(chmod((d / "c.yaml").c_str(), 0644), 0);
    ASSERT_EQ(chmod((d / "out").c_str(), 0777), 0);
    auto other = vqtest::RunBin({"/usr/bin/setpriv", "--reuid=12345", "--regid=12345", "--clear-groups", kBin,
                                 "build-config", "--config", d / "c.yaml", "--dir", d / "out", "--extension", "yaml"});
    EXPECT_EQ(other.status, 111) << other.out << other.err;
    EXPECT_NE(other.out.find("[FATAL]: fail to dump config to the dir " + (d / "out") + ": chown " + dump + ": "),
              std::string::npos)
        << other.out;
    // Contents and owner are checked together: the ownership must be settled before the new file
    // takes the old one's place, or a failed chown would leave the dump replaced.
    EXPECT_EQ(vqtest::ReadFile(dump), dumped);
    ASSERT_EQ(stat(dump.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_uid, 65532u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d / "out"), {}), 1) << "a temporary file was left";
}

TEST(BuildConfig, RefusesACyclicAliasAndASettingItsFormatCannotHold) {
    ScratchDir d;
    WriteFile(d / "cyclic.yaml", validConfig(d, "tessarin:\n  plugins: &p [a, *p]\n"));
    auto cyclic = vqtest::RunBin({kBin, "build-config", "--config", d / "cyclic.yaml", "--dir", d.path()});
    EXPECT_EQ(cyclic.status, 11) << cyclic.out << cyclic.err;
    EXPECT_NE(cyclic.out.find("[FATAL]: failed to read config from the dir " + (d / "cyclic.yaml") +
                              ": line 14: an alias refers to the map or list that contains it\n"),
              std::string::npos)
        << cyclic.out;

    // A plugin name holding "," would read back from the env form as two plugins.
    WriteFile(d / "comma.yaml", validConfig(d, "tessarin:\n  plugins: [\"a,b\"]\n"));
    auto comma = vqtest::RunBin(
        {kBin, "build-config", "--config", d / "comma.yaml", "--dir", d.path(), "--extension", "env"});
    EXPECT_EQ(comma.status, 111) << comma.out << comma.err;
    EXPECT_NE(comma.out.find("[FATAL]: fail to dump config to the dir " + d.path() +
                             ": env: key \"tessarin.plugins\": a list item holding \",\" would read back as several\n"),
              std::string::npos)
        << comma.out;
    // The refusal must come before anything is written under the default name, so that no partial
    // dump is left behind.
    EXPECT_FALSE(std::filesystem::exists(d / "quarantine.env"));
}

TEST(Run, ABearerSecretOthersMayReadOrWriteIsWarnedAboutAtStart) {
    // 0644 gives group and others the read bit. 0602 gives others the write bit alone, so the file
    // is writable but not readable by them, and the warning has to pick the matching word.
    struct Case {
        mode_t mode;
        const char* warning;
    } cases[] = {{0644, "readable"}, {0602, "writable"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        ScratchDir d;
        WriteFile(d / "jwt.secret", std::string(40, 'k') + "\n");
        ASSERT_EQ(chmod((d / "jwt.secret").c_str(), c.mode), 0);
        // The two leading blanks put the key into the server section that ends validConfig.
        WriteFile(d / "c.yaml", validConfig(d, "  jwtsecretfile: " + (d / "jwt.secret") + "\n"));
        Proc p({kBin, "run", "--config", d / "c.yaml"}, {{"TQ_PROCESSES_TO_RUN", "apiServer"}});
        ASSERT_TRUE(p.WaitForOutput("starting server"));
        p.Signal(SIGTERM);
        auto r = p.Wait();
        EXPECT_EQ(r.status, 0) << r.out;
        // Doubled braces stand for literal ones in a fmt string, and {:04o} prints the mode as
        // four octal digits, so 0644 appears as "0644".
        EXPECT_NE(r.out.find(fmt::format("\tWARN\tJWT secret file is {} by group or others\t{{\"component\": "
                                         "\"APIHTTPServer\", \"path\": \"{}\", \"mode\": \"{:04o}\"}}\n",
                                         c.warning, d / "jwt.secret", c.mode)),
                  std::string::npos)
            << r.out;
        // The contents of the file must not reach the log, even though its path and mode do.
        EXPECT_EQ(r.out.find(std::string(40, 'k')), std::string::npos);
    }
}

TEST(Run, AFailedAPIServerStopsTheServiceWithStatusOne) {
    ScratchDir d;
    WriteFile(d / "blocker", "a file where the socket's directory should be");
    std::string cfg = validConfig(d);
    // Only the socket's path is swapped. Its parent would have to be created below "blocker", a
    // regular file, which fails even for root, so the server cannot come up.
    cfg.replace(cfg.find(d / "api.sock"), (d / "api.sock").size(), d / "blocker/run/api.sock");
    WriteFile(d / "c.yaml", cfg);
    auto r = vqtest::RunBin({kBin, "run", "--config", d / "c.yaml"}, {{"TQ_PROCESSES_TO_RUN", "apiServer,aggregation"}});
    EXPECT_EQ(r.status, 1) << r.out;
    // The failure must still take the orderly way out: aggregation ends too, the databases are
    // closed, and only the exit status tells it from a normal stop.
    EXPECT_NE(r.out.find("quarantine DB connection has been closed"), std::string::npos) << r.out;
}

TEST(Run, ASecondSignalDuringTheStopEndsTheProcessAtOnce) {
    ScratchDir d;
    WriteFile(d / "c.yaml", validConfig(d, "  rspamdtoken: filter-token\n"));
    Proc p({kBin, "run", "--config", d / "c.yaml"}, {{"TQ_PROCESSES_TO_RUN", "apiServer"}});
    ASSERT_TRUE(p.WaitForOutput("starting server"));
    std::string sock = d / "api.sock";
    struct stat sb {};
    // The log line may come before the socket's file exists, and connecting too early would fail.
    ASSERT_TRUE(vqtest::WaitUntil([&] { return lstat(sock.c_str(), &sb) == 0; })) << "no API socket";

    // A save whose body never arrives keeps the drain waiting for it.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The header promises 100000 bytes and four follow, so the server keeps waiting for the other
    // 99996. The bearer value has to equal the rspamdtoken configured above for the request to be
    // let in.
    std::string req =
        "POST /quarantine/api/emails HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer filter-token\r\n"
        "Content-Type: application/octet-stream\r\nContent-Length: 100000\r\n\r\nTQST";
    ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // lets the server be reading the body

    auto started = std::chrono::steady_clock::now();
    p.Signal(SIGTERM);
    // Pending standard signals of the same number merge into one. The second SIGTERM is sent only
    // after the log shows that the first was taken, or the two could count as a single stop.
    ASSERT_TRUE(p.WaitForOutput("stop execution"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    p.Signal(SIGTERM);
    auto r = p.Wait(std::chrono::seconds(20));
    // 128 + 15 = 143 is the usual status for an end by SIGTERM; a drain that had run to its end
    // would give 0.
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.out;
    // The time runs from the first signal and includes the 200 ms pause. The wait of 20 s is
    // longer than the bound, so a slow stop fails here with a measured time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    close(fd);
}

namespace {

// The sanitizers slow every process down several times; bounds on how fast the service stops
// get this much more room in their builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlack = 3;
#else
// The bounds stay as written, 1 s and 2 s in the tests below; with the factor 3 they become 3 s
// and 6 s.
constexpr int kSlack = 1;
#endif

// Whether the process still catches the signal (its handler is installed), from /proc.
bool catches(pid_t pid, int sig) {
    // The SigCgt line holds the caught signals as 16 hexadecimal digits after a label of 8
    // characters including the tab, hence at + 8. Signal n is bit n - 1: SIGTERM, number 15, is
    // bit 14, or 0x4000. A text without that line counts as not catching.
    std::string status = vqtest::ReadFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("SigCgt:\t");
    if (at == std::string::npos) return false;
    uint64_t mask = std::stoull(status.substr(at + 8, 16), nullptr, 16);
    return mask & (uint64_t{1} << (sig - 1));
}

}  // namespace

TEST(Run, ASecondSignalWhileCrashReportsFlushEndsTheProcessWithinASecond) {
    using namespace std::chrono_literals;
    ScratchDir d;
    vqtest::FakeSentry sentry(/*answer=*/false);
    // An unreadable identity is reported at start-up; the report server takes it and never
    // answers, so every flush waits its whole time.
    WriteFile(d / "server.json", "{broken");
    WriteFile(d / "c.yaml", validConfig(d, "environment:\n  serverrecordfile: " + (d / "server.json") +
                                               "\n  vridfile: " + (d / "vrid") + "\n  vridtokenfile: " +
                                               (d / "vrid-token") + "\n  checkinterval: 1h\n"
                                               "sentry:\n  enabled: true\n  dsn: " + sentry.Dsn() + "\n"));
    Proc p({kBin, "run", "--config", d / "c.yaml"}, {{"TQ_PROCESSES_TO_RUN", "none"}});
    ASSERT_TRUE(p.WaitForOutput("quarantine is starting"));
    // The flush at the stop waits only if a report is pending. Without this check the process
    // could exit at once, and the second signal would have nothing to interrupt.
    ASSERT_TRUE(sentry.WaitForRequests(1, 10s)) << "no report on its way";

    auto first = std::chrono::steady_clock::now();
    p.Signal(SIGTERM);
    // The watcher gives the signals back to the system before the stop's flush, not after it.
    ASSERT_TRUE(vqtest::WaitUntil([&] { return !catches(p.Pid(), SIGTERM); }, 20s));
    EXPECT_LT(std::chrono::steady_clock::now() - first, 5s) << "the signals were given back only after the flush";
    auto second = std::chrono::steady_clock::now();
    // With the handler gone, the system's default action ends the process, whatever its threads
    // are waiting for at that moment.
    p.Signal(SIGTERM);
    auto r = p.Wait(20s);
    EXPECT_LT(std::chrono::steady_clock::now() - second, kSlack * 1s);
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.out;
    EXPECT_NE(r.out.find("\tINFO\tstop execution\t{\"signal\": \"terminated\"}\n"), std::string::npos) << r.out;
}

// A stop while start-up still opens and migrates the databases or warms the caches, here while
// another process holds the activity database's write lock for a moment: start-up goes on with
// the databases open, every process sees the ended service and returns, and the handles close
// only after them.
TEST(Run, AStopDuringStartUpExitsZeroPromptly) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        bool migrated;          // the databases are migrated already
        std::string stopAfter;  // the line after which the stop comes
    } cases[] = {
        // Blocked on the lock in its first migration.
        {"during the migrations", false, "\tINFO\tinit db\t"},
        // The account defaults loaded; the server limits wait for the lock.
        {"during the warm-up", true, "default settings has been initialized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir d;
        WriteFile(d / "c.yaml", validConfig(d));
        // The lock on am.db is taken before the service under test starts, so the directory has to
        // be there already.
        std::filesystem::create_directories(d / "storage");
        if (c.migrated) {
            // This run creates and migrates the databases and must be over before the lock is
            // taken, or it would block on it itself.
            Proc first({kBin, "run", "--config", d / "c.yaml"}, {{"TQ_PROCESSES_TO_RUN", "none"}});
            ASSERT_TRUE(first.WaitForOutput("quarantine is starting"));
            first.Signal(SIGTERM);
            ASSERT_EQ(first.Wait().status, 0);
        }
        vqtest::HeldWriteLock lock(d / "storage/am.db");
        Proc p({kBin, "run", "--config", d / "c.yaml"}, {{"TQ_PROCESSES_TO_RUN", std::nullopt}});
        ASSERT_TRUE(p.WaitForOutput(c.stopAfter)) << p.out;
        auto stopped = std::chrono::steady_clock::now();
        p.Signal(SIGTERM);
        ASSERT_TRUE(p.WaitForOutput("stop execution"));
        // The lock is let go only after the stop was logged, which makes sure that the stop met a
        // start-up still under way. Released earlier, start-up might finish first and the test
        // would cover an ordinary stop.
        lock.Release();
        auto r = p.Wait(30s);
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, kSlack * 2s);
        EXPECT_EQ(r.status, 0) << r.out;
        for (const char* failure : {"database is closed", "failed to sync", "\tFATAL\t"})
            EXPECT_EQ(r.out.find(failure), std::string::npos) << failure << "\n" << r.out;
        // The handles closed after every process had started and returned.
        size_t started = r.out.find("ve-quarantine started");
        size_t closed = r.out.find("quarantine DB connection has been closed");
        ASSERT_NE(started, std::string::npos) << r.out;
        // As npos is larger than any offset, a missing line would pass the order check that
        // follows, so its presence is checked separately.
        EXPECT_NE(closed, std::string::npos) << r.out;
        EXPECT_GT(closed, started) << r.out;
    }
}
