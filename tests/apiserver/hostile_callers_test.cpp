// The built service against callers that send what they like: megabyte request targets that
// must neither grow the process nor the log, a body that trickles in after its answer, and a
// local user holding its whole connection limit on the loopback address. The service runs as
// the apiServer process alone, on a unix socket and a loopback port of its own.
#include <signal.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "apiserver/support.h"
#include "support/proc.h"
#include "support/resident.h"
#include "support/scratch.h"

using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

using Steady = std::chrono::steady_clock;

// A loopback port free right now, for the service to listen on.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
    socklen_t len = sizeof in;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len) != 0) {
        ::close(fd);
        return -1;
    }
    ::close(fd);
    return ntohs(in.sin_port);
}

// The resident size of the process, less what a sanitizer keeps beside it: the shadow memory
// of what the process touched stays resident once written.
size_t residentBytes(pid_t pid) { return vqtest::ResidentBytesOutside(std::to_string(pid), vqtest::SanitizerShadow()); }

// The service's environment: under AddressSanitizer freed blocks wait in its quarantine (to
// catch a use after the free) instead of going back, which for a test of memory given back
// would be the sanitizer's own growth; the quarantine is turned off for the service here.
std::map<std::string, std::optional<std::string>> serviceEnv() {
    std::map<std::string, std::optional<std::string>> env{{"TQ_PROCESSES_TO_RUN", "apiServer"}};
#if defined(__SANITIZE_ADDRESS__)
    const char* given = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(given ? given : "") + ":quarantine_size_mb=0";
#endif
    return env;
}

class HostileCallersTest : public ::testing::Test {
protected:
    void start(const std::string& level, const std::string& serverLines = "") {
        d = dir.path();
        ::chmod(d.c_str(), 0755);
        apitest::ServiceConfig cfg{.dir = d, .logLevel = level, .serverLines = serverLines};
        std::string path = cfg.Write();
        port = freePort();
        ASSERT_GT(port, 0);
        tcp = "127.0.0.1:" + std::to_string(port);
        std::string text = vqtest::ReadFile(path);
        const std::string any = "address: 127.0.0.1:0";
        text.replace(text.find(any), any.size(), "address: " + tcp);
        vqtest::WriteFile(path, text);
        socket = cfg.Socket();
        service = std::make_unique<vqtest::Proc>(std::vector<std::string>{VQ_BINARY, "run", "--config", path},
                                                 serviceEnv());
        ASSERT_TRUE(vqtest::WaitUntil([&] { return overTCP(apitest::request("GET", "/health")).status == 200; }, 20s))
            << service->out << service->err;
    }
    void TearDown() override {
        if (!service) return;
        service->Signal(SIGTERM);
        EXPECT_EQ(service->Wait(30s).status, 0);
    }
    apitest::Resp overTCP(const std::string& req) { return apitest::roundTrip(apitest::dialTCP(tcp), req); }
    std::string logFile() const { return d + "/service.log"; }

    vqtest::ScratchDir dir;
    std::string d, tcp, socket;
    int port = 0;
    std::unique_ptr<vqtest::Proc> service;
};

const std::string kMegabyte(1'000'000, 'x');

// Every request leaves a call sample behind until telemetry takes it, which on a host without
// the identity files it never does; refused requests too.
TEST_F(HostileCallersTest, MegabyteTargetsDoNotGrowTheProcess) {
    start("info");
    for (int i = 0; i < 5; ++i) overTCP(apitest::request("GET", "/health?x=" + kMegabyte));
    const size_t before = residentBytes(service->Pid());
    for (int i = 0; i < 200; ++i) {
        // Half answered, half refused for want of credentials.
        const std::string target = i % 2 ? "/health?x=" : "/quarantine/api/v1/accounts?x=";
        auto r = overTCP(apitest::request("GET", target + kMegabyte));
        ASSERT_EQ(r.status, i % 2 ? 200 : 401) << i;
    }
    const size_t after = residentBytes(service->Pid());
    std::cout << "[ figures  ] resident " << before / 1024 << " KiB before, " << after / 1024
              << " KiB after 200 requests of 1 MB\n";
    EXPECT_LT(after, before + (20u << 20));
}

// At debug level each request is logged on its way in and out; its target is cut in each line.
TEST_F(HostileCallersTest, MegabyteTargetsDoNotGrowTheLog) {
    start("debug");
    const auto before = std::filesystem::file_size(logFile());
    EXPECT_EQ(overTCP(apitest::request("GET", "/health?x=" + kMegabyte)).status, 200);
    EXPECT_EQ(overTCP(apitest::request("GET", "/quarantine/api/v1/accounts?x=" + kMegabyte)).status, 401);
    EXPECT_EQ(overTCP(apitest::request("GET", "/quarantine/api/v1/accounts/x/emails?limit=" + kMegabyte)).status, 401);
    ASSERT_TRUE(vqtest::WaitUntil([&] {
        return vqtest::ReadFile(logFile()).find("request failed") != std::string::npos;
    }, 5s));
    const auto grown = std::filesystem::file_size(logFile()) - before;
    EXPECT_LT(grown, 64u << 10);
    EXPECT_THAT(vqtest::ReadFile(logFile()), HasSubstr("bytes in all]"));
}

// What a child running as nobody gets for one request over the unix socket: the status, or 0
// when it could not ask.
int statusAsNobody(const std::string& socket, const std::string& req) {
    int out[2];
    if (::pipe(out) != 0) return 0;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        int status = apitest::roundTrip(apitest::dialUnix(socket), req).status;
        [[maybe_unused]] ssize_t w = ::write(out[1], &status, sizeof status);
        ::_exit(0);
    }
    ::close(out[1]);
    int status = 0;
    if (::read(out[0], &status, sizeof status) != sizeof status) status = 0;
    ::close(out[0]);
    int ws = 0;
    ::waitpid(child, &ws, 0);
    return status;
}

// A local user's own mail search with a megabyte in a number parameter: the parser logs the
// value it could not read, and the line carries only its start. At the default level, over the
// unix socket, as a user other than root.
TEST_F(HostileCallersTest, MegabyteQueryValuesOfALocalUserDoNotGrowTheLog) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
    ASSERT_EQ(::mkdir((dir.path() + "/run").c_str(), 0755), 0);  // nobody reaches the socket
    start("info");
    const auto before = std::filesystem::file_size(logFile());
    for (const char* param : {"limit", "since", "offset"})
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(statusAsNobody(socket, apitest::request("GET", std::string("/quarantine/api/v1/accounts/nobody/emails?") +
                                                                          param + "=" + kMegabyte)),
                      200)
                << param;
    const auto grown = std::filesystem::file_size(logFile()) - before;
    std::cout << "[ figures  ] the log grew " << grown / 1024 << " KiB for 9 requests of 1 MB\n";
    EXPECT_LT(grown, 128u << 10);
    const std::string log = vqtest::ReadFile(logFile());
    EXPECT_THAT(log, HasSubstr("\"paramValue\": \"" + std::string(vq::instr::log::kMaxLoggedValue, 'x') +
                               "... [cut, 1000000 bytes in all]\""));

    // The characters that would split a line for some readers reach it escaped: DEL, NEL and the
    // line and paragraph separators.
    ASSERT_EQ(statusAsNobody(socket, apitest::request("GET", "/quarantine/api/v1/accounts/nobody/emails?"
                                                             "limit=1%7F2%C2%853%E2%80%A84%E2%80%A95")),
              200);
    ASSERT_TRUE(vqtest::WaitUntil([&] { return vqtest::ReadFile(logFile()).find("1\\u007f2") != std::string::npos; }, 5s));
    const std::string after = vqtest::ReadFile(logFile()).substr(log.size());
    EXPECT_THAT(after, HasSubstr(R"("paramValue": "1\u007f2\u00853\u20284\u20295")"));
    for (const char* raw : {"\x7f", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"})
        EXPECT_EQ(after.find(raw), std::string::npos) << "raw in the log: " << after;
}

// A body the route never reads may arrive a byte at a time: the connection still ends within
// the head time-out of the answer.
TEST_F(HostileCallersTest, TricklingUnreadBodyIsClosedWithinTheHeadTimeOut) {
    start("info", "  headertimeout: 1s\n");
    apitest::Conn c(apitest::dialTCP(tcp));
    ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\nb"));
    EXPECT_EQ(c.read().status, 200);
    auto start = Steady::now();
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        while (!stop && Steady::now() - start < 8s && c.send("b")) std::this_thread::sleep_for(100ms);
    });
    EXPECT_TRUE(c.peerClosed(8000));
    auto closedAfter = Steady::now() - start;
    stop = true;
    sender.join();
    EXPECT_LT(closedAfter, 2500ms);
}

// Every local user comes from 127.0.0.1 (or any 127.x.y.z): nobody holding its whole limit
// there leaves root and other users served, and gains nothing from another loopback address.
TEST_F(HostileCallersTest, OneLoopbackUserAtItsLimitLocksNobodyElseOut) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as other uids";
    constexpr int kLimit = 4;
    start("info", "  maxconnectionsperpeer: " + std::to_string(kLimit) + "\n");
    int held[2], done[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        ::close(held[0]);
        ::close(done[1]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        std::vector<int> fds;
        for (int i = 0; i < kLimit; ++i) fds.push_back(apitest::dialTCP(tcp));
        for (int fd : fds)
            if (fd < 0) ::_exit(11);
        // One more, from another loopback address: closed at once with nothing read.
        apitest::Conn extra(apitest::dialTCPFrom("127.0.0.2", tcp));
        char verdict = extra.ok() && extra.peerClosed(2000) ? 'y' : 'n';
        [[maybe_unused]] ssize_t w = ::write(held[1], &verdict, 1);
        char c;
        [[maybe_unused]] ssize_t r = ::read(done[0], &c, 1);  // holds them until the parent is done
        ::_exit(0);
    }
    ::close(held[1]);
    ::close(done[0]);
    char verdict = 0;
    ASSERT_EQ(::read(held[0], &verdict, 1), 1);
    EXPECT_EQ(verdict, 'y') << "nobody's connection beyond its limit was served";

    // Root, over TCP and on the unix socket, beyond nobody's limit.
    for (int i = 0; i < kLimit + 1; ++i) EXPECT_EQ(overTCP(apitest::request("GET", "/health")).status, 200) << i;
    EXPECT_EQ(apitest::roundTrip(apitest::dialUnix(socket), apitest::request("GET", "/health")).status, 200);
    // Another user, over TCP.
    pid_t other = ::fork();
    if (other == 0) {
        if (::setgid(12345) != 0 || ::setuid(12345) != 0) ::_exit(10);
        ::_exit(overTCP(apitest::request("GET", "/health")).status == 200 ? 0 : 11);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another uid was not served";

    ::close(done[1]);
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
    ::close(held[0]);
    EXPECT_THAT(vqtest::ReadFile(logFile()), HasSubstr("\"peer\": \"uid 65534\""));
}

}  // namespace
