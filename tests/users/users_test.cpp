// The user list from passwd and login.defs files, and the peer user provider on real sockets.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "instr/log/log.h"
#include "support/proc.h"
#include "support/scratch.h"
#include "users/provider.h"
#include "users/unixusers.h"

using namespace vq::users;

namespace {

// Paths for passwd and login.defs in a scratch directory; neither file exists until a test writes
// it. Building one also points the process-wide log at its own directory, so read one object's log
// before building the next. The directory is declared first because the paths are made from it.
struct Files {
    vqtest::ScratchDir d;
    UserFiles files{d / "passwd", d / "login.defs"};
    std::shared_ptr<vq::helpers::FileOps> fs = vq::helpers::SystemFileOps();
    std::string log() const { return vqtest::ReadFile(d / "log"); }
    Files() { vq::instr::log::InitLogger("info", false, {d / "log"}); }
};

}  // namespace

// parseLine has three outcomes: an error for a malformed line, success without an entry for a line
// to pass over, and success with an entry for a listed user. The cases use a minimum UID of 1000,
// so bin with uid 2 is valid but not listed.
TEST(UserList, ParseLineFieldsAndSkips) {
    struct Case {
        std::string line;
        bool ok;
        bool listed;
        std::string err;
    } cases[] = {
        {"alice:x:1001:1001:Alice,,,:/home/alice:/bin/bash", true, true, ""},
        {"bin:x:2:2:bin:/bin:/usr/sbin/nologin", true, false, ""},
        {"odd:x:999:notanumber::/:/bin/sh", true, false, ""},  // below the minimum: gid not read
        {"+nisuser::::::", true, false, ""},
        {"-excluded:x:5000:5000::/:/bin/sh", true, false, ""},
        {"six:x:1001:1001::/home", false, false, "unexpected '/etc/passwd' file format, found 6 entries"},
        {"eight:x:1001:1001::/h:/bin/sh:extra", false, false, "unexpected '/etc/passwd' file format, found 8 entries"},
        {"baduid:x:abc:1::/:/bin/sh", false, false, "unexpected UID 'abc': "},
        {"badgid:x:1001:g::/:/bin/sh", false, false, "unexpected GID 'g': "},
    };
    for (const auto& c : cases) {
        auto r = parseLine(c.line, 1000);
        ASSERT_EQ(r.has_value(), c.ok) << c.line;
        if (!c.ok) {
            // Compared as a prefix, because the UID and GID messages go on with a reason that the
            // table leaves out.
            EXPECT_EQ(r.error().Message().substr(0, c.err.size()), c.err) << c.line;
            continue;
        }
        EXPECT_EQ(r->has_value(), c.listed) << c.line;
    }
    // The uid and gid differ here, 1001 and 1002, so that swapping the two fields would show.
    auto alice = parseLine("alice:x:1001:1002:Alice,,,:/home/alice:/bin/bash", 1000).value().value();
    EXPECT_EQ(alice.userName, "alice");
    EXPECT_EQ(alice.password, "x");
    EXPECT_EQ(alice.uid, 1001);
    EXPECT_EQ(alice.gid, 1002);
    EXPECT_EQ(alice.gecos, "Alice,,,");
    EXPECT_EQ(alice.home, "/home/alice");
    EXPECT_EQ(alice.shell, "/bin/bash");
}

TEST(UserList, MinimumUIDFromLoginDefs) {
    // A value that cannot be used falls back to 1000. The row with text after the number does so
    // silently, while the word "five" also logs a parse error. A negative number is taken as it
    // stands.
    struct Case {
        std::string content;
        int64_t min;
        bool logged;
    } cases[] = {
        {"UID_MIN 500\n", 500, false},
        {"# comment\n\nSYS_UID_MIN 100\nUID_MIN\t\t 500  \nUID_MAX 60000\n", 500, false},
        {"UID_MIN 500 # ordinary users\n", 1000, false},
        {"UID_MIN five\n", 1000, true},
        {"UID_MIN -7\n", -7, false},
        {"UID_MINIMUM 5\n", 5, false},  // the line only has to begin with the bytes UID_MIN
        {"GID_MIN 500\n", 1000, false},
        {"", 1000, false},
    };
    for (const auto& c : cases) {
        // Each row gets its own log file, so an error logged for one row cannot count for the
        // next.
        Files f;
        vqtest::WriteFile(f.files.loginDefs, c.content);
        EXPECT_EQ(getMinUID(*f.fs, f.files.loginDefs), c.min) << c.content;
        EXPECT_EQ(f.log().find("error parsing UID_MIN") != std::string::npos, c.logged) << c.content;
    }
    // With no login.defs at all the default of 1000 still holds, but the failed read is logged.
    Files missing;
    EXPECT_EQ(getMinUID(*missing.fs, missing.files.loginDefs), 1000);
    EXPECT_NE(missing.log().find("error reading file"), std::string::npos);
}

TEST(UserList, ListsLoginUsersSortedAndSkipsMalformedLines) {
    Files f;
    vqtest::WriteFile(f.files.loginDefs, "UID_MIN 1000\n");
    // Blanks and the carriage return around alice's line are trimmed, and the last line counts
    // without its line feed. The line "short" has six fields, which is the one logged as
    // malformed; "odd" has uid 999 and is dropped before its gid is parsed.
    vqtest::WriteFile(f.files.passwd,
                      "root:x:0:0:root:/root:/bin/bash\n"
                      "\n"
                      "# a comment\n"
                      "   alice:x:1001:1001::/home/alice:/bin/bash   \r\n"
                      "odd:x:999:bad::/:/bin/sh\n"
                      "short:x:1002:1002::/home\n"
                      "+nis::::::\n"
                      "Bob:x:1003:1003::/home/Bob:/bin/sh\n"
                      "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
                      "alice:x:1004:1004::/home/alice2:/bin/sh");  // no final line feed
    auto list = NewUnixUsersList(*f.fs, f.files);
    // Names are sorted by byte value, so "Bob" comes before "alice". Both alice lines are kept,
    // and nobody is listed despite its nologin shell, since 65534 is above the minimum.
    EXPECT_EQ(list.GetUsersList(), (std::vector<std::string>{"Bob", "alice", "alice", "nobody"}));
    EXPECT_EQ(list.Entries().front().userName, "alice") << "entries keep file order";
    std::string log = f.log();
    EXPECT_NE(log.find("skipping malformed passwd line"), std::string::npos);
    EXPECT_NE(log.find("found 6 entries"), std::string::npos);
    EXPECT_EQ(log.find("unexpected GID"), std::string::npos) << "a uid below the minimum is skipped silently";

    Files none;
    auto empty = NewUnixUsersList(*none.fs, none.files);
    EXPECT_TRUE(empty.GetUsersList().empty());
    EXPECT_NE(none.log().find("error reading file"), std::string::npos);

    // A passwd that opens but cannot be read gives no users and no line.
    Files dir;
    // Written so that a missing login.defs does not log the very text that the last check wants
    // absent.
    vqtest::WriteFile(dir.files.loginDefs, "UID_MIN 1000\n");
    // A directory in place of the file can be opened, but reading it fails.
    std::filesystem::create_directory(dir.files.passwd);
    EXPECT_TRUE(NewUnixUsersList(*dir.fs, dir.files).GetUsersList().empty());
    EXPECT_EQ(dir.log().find("error reading file"), std::string::npos) << dir.log();
}

// The line of 70000 characters stops the scan: alice before it is kept, bob after it is never
// reached. There is no login.defs, so the default minimum of 1000 lets alice's 1001 through.
TEST(UserList, AnOverlongLineEndsTheReading) {
    Files f;
    vqtest::WriteFile(f.files.passwd, "alice:x:1001:1001::/h:/bin/sh\n" + std::string(70000, 'z') +
                                          "\nbob:x:1002:1002::/h:/bin/sh\n");
    EXPECT_EQ(NewUnixUsersList(*f.fs, f.files).GetUsersList(), std::vector<std::string>{"alice"});
    // Repeated reads leave no descriptor open.
    auto fds = [] {
        // The iterator's own descriptor is counted in both calls, so it cancels out when they are
        // compared.
        int n = 0;
        for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
        return n;
    };
    int before = fds();
    for (int i = 0; i < 50; ++i) (void)NewUnixUsersList(*f.fs, f.files);
    // Stays alive, with lines unread, while the descriptors are counted again.
    scanner partly(*f.fs, f.files.passwd);
    EXPECT_TRUE(partly.Next().has_value());
    EXPECT_EQ(fds(), before) << "a scanner still being read holds no descriptor: the file is read whole";
}

// Both ends of a socketpair carry the credentials of the process that made it, so the peer's uid
// is the test's own.
TEST(PeerUser, ResolvesTheConnectingUID) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    UnixConn c{sv[0], ReadPeerCred(sv[0])};
    ASSERT_TRUE(c.cred);
    EXPECT_EQ(c.cred->uid, ::getuid());
    socketUserProvider p;
    auto name = p.LookupUser(&c);
    ASSERT_TRUE(name) << name.error().Message();
    // Only root's name is fixed; the name for another uid depends on the machine.
    if (::getuid() == 0) {
        EXPECT_EQ(*name, "root");
    }
    EXPECT_EQ(p.LookupUser(nullptr).error().Message(), "wrong connection type");
    EXPECT_TRUE(vq::core::Is(p.LookupUser(nullptr).error(), ErrWrongConnectionType));
    // Valid credentials are not enough: a connection whose descriptor is -1 is refused.
    UnixConn closed{-1, c.cred};
    EXPECT_EQ(p.LookupUser(&closed).error().Message().rfind("error getting File descriptor - ", 0), 0u);
    ::close(sv[0]);
    ::close(sv[1]);

    auto err = ReadPeerCred(-1);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Message().rfind("error getting PEERCRED - ", 0), 0u);
}

TEST(PeerUser, AnUnknownUIDIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as an unknown uid";
    // mkdtemp makes the folder with mode 0700. Opening up the folder, and later the socket, lets
    // the child connect after it has given up root.
    vqtest::ScratchDir d;
    ::chmod(d.path().c_str(), 0755);
    std::string path = d / "s.sock";
    int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // The struct starts zeroed and the copy leaves out its last byte, so the path stays
    // null-terminated.
    std::strncpy(un.sun_path, path.c_str(), sizeof un.sun_path - 1);
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
    ::chmod(path.c_str(), 0777);
    ASSERT_EQ(::listen(l, 1), 0);
    pid_t pid = ::fork();
    // The child drops its group before its user, because after setuid it would no longer have the
    // right to change the group.
    if (pid == 0) {
        // Only async-signal-safe calls in the child of a threaded process.
        if (::setgid(54321) != 0 || ::setuid(54321) != 0) ::_exit(2);
        int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(c, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) ::_exit(3);
        char b;
        // Blocks until the parent closes its end, which keeps the peer alive during the lookup.
        [[maybe_unused]] ssize_t n = ::read(c, &b, 1);
        ::_exit(0);
    }
    int a = ::accept(l, nullptr, nullptr);
    ASSERT_GE(a, 0);
    UnixConn c{a, ReadPeerCred(a)};
    // The host must have no account with uid 54321, or the lookup would succeed.
    auto r = socketUserProvider().LookupUser(&c);
    ::close(a);
    ::close(l);
    // The accepted socket has to be closed before waiting: that ends the child's read and lets it
    // exit.
    int st = 0;
    ::waitpid(pid, &st, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "failed to get user by uid 54321: user: unknown userid 54321");
}

TEST(PeerUser, ReleaseBuildsUseThePeerCredentials) {
    auto p = NewUserProvider();
    EXPECT_EQ(p, NewUserProvider()) << "chosen once";
#ifndef VQ_MOCK_USER_PROVIDER
    // The type is checked only where the mock is not compiled in as the choice. The mock itself
    // can be built either way, and it answers "root" even for a null connection.
    EXPECT_NE(dynamic_cast<socketUserProvider*>(p.get()), nullptr);
    EXPECT_EQ(p->LookupUser(nullptr).error().Message(), "wrong connection type");
#endif
    EXPECT_EQ(mockUserProvider().LookupUser(nullptr).value(), "root");
}
