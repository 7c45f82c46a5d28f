// A stop signal during a slow request, in a process of its own: this test binary runs again as
// the service (the child test below), stops on SIGTERM like `run` does, and must end cleanly.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/exit.h"
#include "support.h"

using namespace apitest;
namespace api = vq::apiserver;
using namespace std::chrono_literals;

namespace {
// The parent test sets this variable to its scratch directory when it starts the child. Its
// presence is what turns the test below from skipped into a running service.
constexpr const char* kChildDirEnv = "VQ_API_SERVER_CHILD_DIR";
}

// The service side; skipped unless started by the test below.
TEST(ServerProcess, ServeUntilStopSignal) {
    const char* dir = std::getenv(kChildDirEnv);
    if (!dir) GTEST_SKIP() << "runs only as the child of StopSignalDuringASlowRequest";
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread: the signal goes to sigwait only
    std::string d = dir;
    vq::instr::log::InitLogger("info", false, {d + "/service.log"});
    api::ServerSettings set;
    set.Server.APIVersion = "v1";
    // Port 0 lets the kernel pick a free port, so the real address has to be reported back through
    // tcp.addr.
    set.Server.Address = "127.0.0.1:0";
    set.Server.SocketAddress = d + "/run/api.sock";
    set.Server.RspamdToken = kFilterToken;
    auto srv = api::NewAPIHTTPServer(set, apitest::CompleteDeps());
    if (!srv) vq::core::Exit(3);
    auto [ctx, cancel] = vq::core::Context::WithCancel(vq::core::Context::Background());
    // With SIGTERM blocked, sigwait collects it here as an ordinary call, so cancel() runs on a
    // normal thread and not inside a signal handler.
    std::thread([&stop, cancel = cancel] {
        int sig = 0;
        sigwait(&stop, &sig);
        cancel();
    }).detach();
    std::thread([srv = *srv, d] {
        while (srv->TCPAddr().empty()) std::this_thread::sleep_for(5ms);
        // Written under another name and then renamed, so the parent, which waits for tcp.addr to
        // exist, cannot read it half written.
        vqtest::WriteFile(d + "/tcp.tmp", srv->TCPAddr());
        std::rename((d + "/tcp.tmp").c_str(), (d + "/tcp.addr").c_str());
    }).detach();
    auto st = (*srv)->Run(ctx);
    vq::core::Exit(st ? 0 : 1);
}

TEST(ServerProcess, StopSignalDuringASlowRequest) {
    vqtest::ScratchDir d;
    char self[4096] = {0};
    // readlink adds no terminator. Leaving out the last byte of the zeroed buffer keeps the path
    // terminated.
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    vqtest::Proc child({self, "--gtest_filter=ServerProcess.ServeUntilStopSignal"}, {{kChildDirEnv, d.path()}});
    std::string sock = d / "run/api.sock";
    // Both listeners are needed: the idle connection uses the unix socket, the slow one TCP.
    auto up = [&] { return ::access((d / "tcp.addr").c_str(), F_OK) == 0 && ::access(sock.c_str(), F_OK) == 0; };
    vqtest::WaitUntil(up);
    std::string tcp = vqtest::ReadFile(d / "tcp.addr");
    ASSERT_FALSE(tcp.empty()) << child.Wait().out;

    Conn idle(dialUnix(sock));
    ASSERT_TRUE(idle.ok());
    Conn slow(dialTCP(tcp));
    ASSERT_TRUE(slow.send("GET /health HTTP/1.1\r\nHost: x\r\n"));  // a request still arriving
    std::this_thread::sleep_for(100ms);
    auto t0 = std::chrono::steady_clock::now();
    child.Signal(SIGTERM);
    // The blank line that completes the request follows a second after the signal, so the answer
    // has to come from a server already shutting down.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(slow.send("\r\n"));
    Resp r = slow.read();
    EXPECT_EQ(r.status, 200) << "the request in progress is served during the drain";
    EXPECT_TRUE(r.closed);
    EXPECT_TRUE(idle.peerClosed()) << "idle connections close at once";

    auto res = child.Wait(15s);
    // The time runs from just before the signal, so the one-second pause counts towards the ten.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_EQ(res.status, 0) << res.out << res.err;
    EXPECT_EQ(res.err.find("terminate"), std::string::npos) << res.err;
    EXPECT_NE(::access(sock.c_str(), F_OK), 0) << "the socket file is left behind";
    std::string log = vqtest::ReadFile(d / "service.log");
    EXPECT_NE(log.find("server has been shutdown"), std::string::npos) << log;
    // A shutdown that failed would log the same message followed by a tab and an error field.
    EXPECT_EQ(log.find("server has been shutdown\t{\"error\""), std::string::npos) << log;
}
