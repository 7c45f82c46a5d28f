// A second `run` on the configuration of a running service, and socket files that are not the
// running service's own, through the built binary: the running service keeps its unix socket and
// its TCP port, the second start ends with a non-zero status before it touches anything, and a
// service at its stop removes only the socket file that it bound.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "apiserver/support.h"
#include "support/proc.h"
#include "support/scratch.h"

using namespace std::chrono_literals;

namespace {

const std::string kBin = VQ_BINARY;

// The file at path, as the file system tells one file from another.
std::optional<std::pair<dev_t, ino_t>> fileAt(const std::string& path) {
    struct stat sb {};
    if (::lstat(path.c_str(), &sb) != 0) return std::nullopt;
    return std::make_pair(sb.st_dev, sb.st_ino);
}

// A socket file whose server has gone: bound, then closed without listening, so that a connect
// to it is refused.
void leaveSocketBehind(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    ::close(fd);
}

// What the log file got from offset on.
std::string logFrom(const std::string& path, size_t offset) { return vqtest::ReadFile(path).substr(offset); }

}  // namespace

TEST(SecondStart, TheRunningServiceKeepsItsSocketAndPortAndTheSecondExitsNonZero) {
    vqtest::ScratchDir dir;
    const std::string d = dir.path();
    const int port = apitest::FreeLoopbackPort();
    ASSERT_GT(port, 0);
    const std::string tcp = "127.0.0.1:" + std::to_string(port);
    apitest::ServiceConfig cfg;
    cfg.dir = d;
    cfg.address = tcp;
    const std::string sock = cfg.Socket(), logPath = d + "/service.log", config = d + "/c.yaml";
    std::filesystem::create_directories(d + "/run");

    // A socket left by a service that has gone refuses connections: the first start replaces it.
    leaveSocketBehind(sock);
    ASSERT_TRUE(fileAt(sock));
    apitest::ServiceProcess first(cfg);
    ASSERT_TRUE(first.ok()) << first.proc().out << vqtest::ReadFile(logPath);
    EXPECT_NE(vqtest::ReadFile(logPath).find("\tWARN\tsocket file already exist, removing it\t"), std::string::npos);
    const auto served = fileAt(sock);
    auto firstAnswers = [&](const std::string& when) {
        EXPECT_EQ(first.Call("GET", "/health").status, 200) << when << ": over the unix socket";
        EXPECT_EQ(apitest::roundTrip(apitest::dialTCP(tcp), apitest::request("GET", "/health")).status, 200)
            << when << ": over TCP";
    };

    // Whichever processes the second start runs beside the API server, it ends before it opens
    // the databases (nor upgrades them, nor empties the spool, nor starts a cleaner).
    struct Case {
        const char* name;
        std::optional<std::string> processes;
    } cases[] = {{"every process", std::nullopt}, {"the API server alone", "apiServer"},
                 {"the API server after others", "cleaner,stat,apiServer"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t mark = std::filesystem::file_size(logPath);
        auto r = vqtest::RunBin({kBin, "run", "--config", config}, {{"TQ_PROCESSES_TO_RUN", c.processes}});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const std::string text = logFrom(logPath, mark);
        EXPECT_NE(text.find("\tFATAL\tthe API's addresses are in use, not starting\t{\"error\": \"a running service "
                            "answers on the unix socket " + sock + "\"}"),
                  std::string::npos)
            << text;
        for (const char* touched : {"\tinit db\t", "socket file already exist", "start cleaner", "starting server"})
            EXPECT_EQ(text.find(touched), std::string::npos) << touched << "\n" << text;
        EXPECT_EQ(fileAt(sock), served) << "the running service's socket file was replaced";
        firstAnswers(c.name);
    }

    // With its socket file gone, the running service still holds its TCP port: a second start
    // fails on the port as early, and puts no socket of its own at the path.
    ASSERT_EQ(::unlink(sock.c_str()), 0);
    const size_t mark = std::filesystem::file_size(logPath);
    auto r = vqtest::RunBin({kBin, "run", "--config", config}, {{"TQ_PROCESSES_TO_RUN", std::nullopt}});
    EXPECT_EQ(r.status, 1);
    const std::string text = logFrom(logPath, mark);
    EXPECT_NE(text.find("\tFATAL\tthe API's addresses are in use, not starting\t"), std::string::npos) << text;
    EXPECT_NE(text.find("ddress already in use"), std::string::npos) << text;
    EXPECT_EQ(text.find("\tinit db\t"), std::string::npos) << text;
    EXPECT_FALSE(fileAt(sock)) << "a socket left where the running service's was";
    EXPECT_EQ(apitest::roundTrip(apitest::dialTCP(tcp), apitest::request("GET", "/health")).status, 200);

    first.proc().Signal(SIGTERM);
    EXPECT_EQ(first.proc().Wait().status, 0);
}

// A service whose socket file was removed under it, and a second service that has bound the
// path since (on a TCP port and a storage root of its own, as a root has one service at a
// time): the first one's stop, at the signal and at the end of its server, leaves the second
// one's socket in place.
TEST(SecondStart, AServiceRemovesOnlyTheSocketFileItBound) {
    vqtest::ScratchDir dir;
    const std::string d = dir.path();
    const int port = apitest::FreeLoopbackPort();
    ASSERT_GT(port, 0);
    apitest::ServiceConfig cfg;
    cfg.dir = d;
    cfg.address = "127.0.0.1:" + std::to_string(port);
    apitest::ServiceProcess first(cfg);
    ASSERT_TRUE(first.ok()) << vqtest::ReadFile(d + "/service.log");
    const std::string sock = cfg.Socket();
    ASSERT_EQ(::unlink(sock.c_str()), 0);

    apitest::ServiceConfig other = cfg;
    other.address = "127.0.0.1:0";
    other.root = d + "/other-storage";
    apitest::ServiceProcess second(other);
    ASSERT_TRUE(second.ok()) << vqtest::ReadFile(d + "/service.log");
    const auto bound = fileAt(sock);
    ASSERT_TRUE(bound);

    first.proc().Signal(SIGTERM);
    EXPECT_EQ(first.proc().Wait().status, 0);
    EXPECT_EQ(fileAt(sock), bound) << "the first service removed the second one's socket";
    EXPECT_EQ(second.Call("GET", "/health").status, 200);

    second.proc().Signal(SIGTERM);
    EXPECT_EQ(second.proc().Wait().status, 0);
    EXPECT_FALSE(fileAt(sock)) << "the second service left its own socket behind";
}
