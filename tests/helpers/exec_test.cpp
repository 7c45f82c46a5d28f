#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "helpers/exec.h"
#include "support/scratch.h"
#include "support/wait_until.h"

using namespace vq;
using vqtest::ScratchDir;
using vqtest::WriteScript;

namespace {

helpers::CommandResult run(const helpers::Command& cmd, const core::Context& ctx = core::Context::Background()) {
    return helpers::CommandRunnerImpl().Run(ctx, cmd);
}

std::string errText(const helpers::CommandResult& r) { return r.err ? r.err->Message() : ""; }

// State letter of /proc/<pid>/stat, or 0 when the process is gone.
char procState(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    if (!std::getline(f, s)) return 0;
    auto p = s.rfind(')');
    return p == std::string::npos || p + 2 >= s.size() ? 0 : s[p + 2];
}

}  // namespace

TEST(CommandRunner, ExitStatusOutputsAndArguments) {
    ScratchDir dir;
    struct Case {
        std::string body;
        std::vector<std::string> args;
        std::string out, err, errText;
        int exitCode;
    };
    const Case cases[] = {
        {"printf '%s|' \"$@\"\n", {"a b", "", "$HOME;*"}, "a b||$HOME;*|", "", "", 0},
        {"echo partial; echo boom >&2; exit 3\n", {}, "partial\n", "boom\n", "exit status 3", 3},
        {"echo before; kill -TERM $$\n", {}, "before\n", "", "signal: terminated", -1},
    };
    for (const auto& c : cases) {
        auto path = WriteScript(dir / "tool", c.body);
        auto r = run({.path = path, .args = c.args});
        EXPECT_EQ(r.stdoutText, c.out) << c.body;
        EXPECT_EQ(r.stderrText, c.err) << c.body;
        EXPECT_EQ(errText(r), c.errText) << c.body;
        EXPECT_EQ(r.exitCode, c.exitCode) << c.body;
    }
}

TEST(CommandRunner, StartFailures) {
    ScratchDir dir;
    auto notExec = WriteScript(dir / "tool", "echo hi\n", 0644);
    auto r = run({.path = notExec});
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->Message(), "fork/exec " + notExec + ": Permission denied");
    EXPECT_TRUE(core::Is(*r.err, core::ErrPermission));
    EXPECT_EQ(r.exitCode, -1);

    r = run({.path = dir / "missing"});
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(core::Is(*r.err, core::ErrNotExist)) << r.err->Message();
}

TEST(CommandRunner, KilledAtTheLimitTogetherWithItsChildren) {
    ScratchDir dir;
    // The shell's own child would otherwise keep the output pipe open for half a minute.
    auto path = WriteScript(dir / "tool", "echo started; sleep 30 & echo $! > " + dir / "pid" + "; wait\n");
    auto r = run({.path = path, .timeLimit = std::chrono::milliseconds(300)});
    EXPECT_EQ(errText(r), "signal: killed");
    EXPECT_EQ(r.stdoutText, "started\n");
    EXPECT_EQ(r.exitCode, -1);
    pid_t grandchild = std::stoi(vqtest::ReadFile(dir / "pid"));
    // Killed with the group; it may linger as a zombie until its new parent reaps it.
    vqtest::WaitUntil([&] { return procState(grandchild) == 0 || procState(grandchild) == 'Z'; });
    char st = procState(grandchild);
    EXPECT_TRUE(st == 0 || st == 'Z') << "grandchild state " << st;
}

TEST(CommandRunner, ContextEndKillsAndEndedContextNeverStarts) {
    ScratchDir dir;
    auto path = WriteScript(dir / "tool", "touch " + dir / "ran" + "; exec sleep 30\n");
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    std::thread t([&, cancel = cancel] {
        while (!std::filesystem::exists(dir / "ran")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cancel();
    });
    auto r = run({.path = path}, ctx);
    t.join();
    EXPECT_EQ(errText(r), "signal: killed");

    std::filesystem::remove(dir / "ran");
    r = run({.path = path}, ctx);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(core::Is(*r.err, core::ErrCanceled));
    EXPECT_FALSE(std::filesystem::exists(dir / "ran"));

    auto [dctx, dcancel] = core::Context::WithTimeout(core::Context::Background(), std::chrono::milliseconds(200));
    r = run({.path = path}, dctx);
    EXPECT_EQ(errText(r), "signal: killed");
    dcancel();
}

TEST(CommandRunner, BothPipesDrainedTogether) {
    ScratchDir dir;
    // A megabyte on stderr before anything on stdout: a reader that waited for stdout's end
    // first would never get there.
    auto path = WriteScript(dir / "tool",
                            "head -c 1048576 /dev/zero | tr '\\0' e >&2\n"
                            "head -c 1048576 /dev/zero | tr '\\0' o\n");
    auto r = run({.path = path, .timeLimit = std::chrono::seconds(60)});
    EXPECT_EQ(errText(r), "");
    EXPECT_EQ(r.stderrText, std::string(1 << 20, 'e'));
    EXPECT_EQ(r.stdoutText, std::string(1 << 20, 'o'));
}

TEST(CommandRunner, StandardInputSources) {
    ScratchDir dir;
    // Default: /dev/null, so a reader of stdin ends at once.
    auto r = run({.path = "/bin/cat"});
    EXPECT_EQ(errText(r), "");
    EXPECT_EQ(r.stdoutText, "");

    // A large buffer is written while the echo is read back.
    std::string big;
    for (int i = 0; i < 300000; ++i) big += static_cast<char>('a' + i % 26);
    r = run({.path = "/bin/cat", .stdinData = big});
    EXPECT_EQ(errText(r), "");
    EXPECT_EQ(r.stdoutText, big);

    // A child that never reads its input: the rest is dropped, and no SIGPIPE hits us.
    r = run({.path = "/bin/true", .stdinData = big + big + big});
    EXPECT_EQ(errText(r), "");

    vqtest::WriteFile(dir / "in", "from a descriptor\n");
    int fd = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    r = run({.path = "/bin/cat", .stdinFd = fd});
    ::close(fd);
    EXPECT_EQ(r.stdoutText, "from a descriptor\n");
}

TEST(CommandRunner, ChildGetsOnlyStandardDescriptorsAndDefaultSignals) {
    // A descriptor opened without close-on-exec, a blocked signal and an ignored SIGPIPE in
    // the caller must all stay behind.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    auto oldPipe = ::signal(SIGPIPE, SIG_IGN);

    auto fds = run({.path = "/bin/ls", .args = {"/proc/self/fd"}});
    auto status = run({.path = "/bin/grep", .args = {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}});

    ::signal(SIGPIPE, oldPipe);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(leaked);

    std::set<std::string> seen;
    std::istringstream in(fds.stdoutText);
    for (std::string l; std::getline(in, l);) seen.insert(l);
    // 3 is the directory that ls itself is reading.
    EXPECT_EQ(seen, (std::set<std::string>{"0", "1", "2", "3"})) << fds.stdoutText;
    // Signals 1 to 31 only: the C library leaves its two private real-time signals ignored.
    unsigned long long blocked = ~0ULL, ignored = ~0ULL;
    ASSERT_EQ(std::sscanf(status.stdoutText.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
        << status.stdoutText;
    EXPECT_EQ(blocked, 0u);
    EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << status.stdoutText;
}

TEST(CommandRunner, WaitStatusTexts) {
    const std::pair<int, std::string> cases[] = {
        {0, ""},
        {3 << 8, "exit status 3"},
        {255 << 8, "exit status 255"},
        {SIGKILL, "signal: killed"},
        {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
        {SIGPIPE, "signal: broken pipe"},
        {40, "signal: signal 40"},
    };
    for (const auto& [st, text] : cases) EXPECT_EQ(helpers::WaitStatusText(st), text) << st;
}

// A parent may start the service with SIGCHLD ignored (the disposition survives exec); the
// kernel then reaps children itself and their exit status is lost. A failed MTA run must not
// read as a clean one then.
TEST(CommandRunner, LostExitStatusIsAFailure) {
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
    auto r = run({.path = "/bin/false"});
    ::sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(errText(r), "wait: No child processes");
    EXPECT_EQ(r.exitCode, -1);
}

namespace {

// The pids of the children of parent, from /proc.
std::set<pid_t> childrenOf(pid_t parent) {
    std::set<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream f(e.path() / "stat");
        std::string s;
        if (!std::getline(f, s)) continue;
        auto p = s.rfind(')');
        if (p == std::string::npos) continue;
        std::istringstream rest(s.substr(p + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) out.insert(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

std::vector<pid_t> pidsIn(const std::string& path) {
    std::vector<pid_t> out;
    std::ifstream in(path);
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
}

bool running(pid_t pid) {
    char st = procState(pid);
    return st != 0 && st != 'Z' && st != 'X';
}

}  // namespace

// A process ends while a child of its runner still runs: killed with -9, or leaving at once
// by its exit. The child and every process of its group end with it, though the runner's
// watcher was started by a thread that ended long before, and even when that watcher was
// killed meanwhile (the next run starts another). A run that is not cut short finishes.
TEST(CommandRunner, ChildrenEndWithTheProcessThatRanThem) {
    ScratchDir d;
    enum class End { KillNine, Exit, None };
    struct Case {
        const char* name;
        End end;
        bool watcherKilled;
    } cases[] = {
        {"kill -9", End::KillNine, false},
        {"exit", End::Exit, false},
        {"kill -9 after the watcher was killed", End::KillNine, true},
        {"not cut short", End::None, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = d / (std::string("case") + std::to_string(&c - cases));
        // Reads its whole input, starts a member of its group, and only then "delivers".
        const std::string prog = base + ".sh";
        WriteScript(prog, "m=$(cat)\necho $$ >> " + base + ".pids\nsleep 1.5 &\necho $! >> " + base +
                              ".pids\nwait $!\nprintf '%s' \"$m\" > " + base + ".delivered\n");
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t p = ::fork();
        ASSERT_GE(p, 0);
        if (p == 0) {
            ::close(ready[0]);
            // The first run of the process, and with it the watcher, from a thread that ends at
            // once; its input reaches its end.
            std::thread([] {
                auto first = run({.path = "/bin/cat", .stdinData = "first", .timeLimit = std::chrono::seconds(10)});
                if (first.err || first.stdoutText != "first") ::_exit(3);
            }).join();
            if (c.watcherKilled)
                for (pid_t w : childrenOf(::getpid())) ::kill(w, SIGKILL);
            helpers::CommandResult r;
            std::string message = "Subject: held\n\nbody\n";
            std::thread t([&] { r = run({.path = prog, .stdinData = message, .timeLimit = std::chrono::seconds(30)}); });
            vqtest::WaitUntil([&] { return pidsIn(base + ".pids").size() == 2; }, std::chrono::seconds(10));
            [[maybe_unused]] auto n = ::write(ready[1], "x", 1);
            if (c.end == End::Exit) ::_exit(0);
            if (c.end == End::None) {
                t.join();
                ::_exit(r.err ? 1 : 0);
            }
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char x = 0;
        ASSERT_EQ(::read(ready[0], &x, 1), 1);
        ::close(ready[0]);
        if (c.end == End::KillNine) ::kill(p, SIGKILL);
        int st = 0;
        ASSERT_EQ(::waitpid(p, &st, 0), p);
        auto pids = pidsIn(base + ".pids");
        ASSERT_EQ(pids.size(), 2u);
        if (c.end == End::None) {
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
            EXPECT_EQ(vqtest::ReadFile(base + ".delivered"), "Subject: held\n\nbody");
            continue;
        }
        EXPECT_TRUE(vqtest::WaitUntil([&] { return !running(pids[0]) && !running(pids[1]); }, std::chrono::seconds(5)))
            << "the child or its group outlived the process";
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_FALSE(std::filesystem::exists(base + ".delivered")) << "a hand-over cut short was completed";
    }
}
