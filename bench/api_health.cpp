// Load benchmark of the API server: "/health" over TCP and over the unix socket, with 1 and 8
// keep-alive connections, each sending its next request as soon as the answer is in. The
// server runs in this process on a temporary socket and 127.0.0.1:<ephemeral port>.
//
//   cmake --build build --target bench_api_health && build/bench/bench_api_health [seconds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "apiserver/server.h"
#include "core/context.h"
#include "helpers/fs.h"
#include "instr/log/log.h"
#include "models/am/sender_object.h"
#include "models/defaults.h"
#include "load_client.h"

namespace api = vq::apiserver;
using Clock = std::chrono::steady_clock;

namespace {

// Returns a connected blocking socket that the caller must close, or -1 when the connect fails.
// The path is used only for the unix socket and the port only for TCP, where TCP_NODELAY sends
// each small request at once instead of letting Nagle's algorithm hold it back.
int dial(bool overUnix, const std::string& socketPath, int port) {
    if (overUnix) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        // The struct is zeroed and the copy stops one byte short, so the path stays
        // null-terminated; a longer path would be cut.
        std::strncpy(un.sun_path, socketPath.c_str(), sizeof un.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) return -1;
        return fd;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) return -1;
    return fd;
}

// Sends requests on one connection until the end, recording each round trip in microseconds.
void client(bool overUnix, const std::string& socketPath, int port, Clock::time_point end,
            std::vector<uint32_t>& latencies, std::atomic<bool>& failed) {
    int fd = dial(overUnix, socketPath, port);
    if (fd < 0) {
        failed = true;
        return;
    }
    const std::string req = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
    std::string buf;
    // The deadline is checked only between requests, so one begun just before it still completes
    // and is counted.
    while (Clock::now() < end) {
        auto t0 = Clock::now();
        // MSG_NOSIGNAL makes a closed peer show up as a failed send rather than a SIGPIPE that
        // would end the process. A partial send also counts as a failure.
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
            failed = true;
            break;
        }
        if (!benchload::ReadAnswer(fd, buf, 200)) {
            failed = true;
            ::close(fd);
            return;
        }
        // Microseconds in 32 bits hold a round trip of up to about 71 minutes.
        latencies.push_back(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
    }
    ::close(fd);
}

struct Outcome {
    double rps;
    double p50ms, p99ms;
    size_t requests;
    bool failed;
};

// Runs one client thread per connection against a common deadline, then merges their samples into
// a single outcome. One failing client sets the shared flag but does not stop the others.
Outcome run(bool overUnix, int conns, const std::string& socketPath, int port, double seconds) {
    // Each thread appends to its own vector, so no lock is needed. The outer vector gets its full
    // size here because resizing it later would invalidate the references the threads hold.
    std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(conns));
    std::atomic<bool> failed{false};
    auto start = Clock::now();
    auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int i = 0; i < conns; ++i)
        threads.emplace_back(client, overUnix, std::cref(socketPath), port, end, std::ref(lat[static_cast<size_t>(i)]),
                             std::ref(failed));
    for (auto& t : threads) t.join();
    // Measured after the joins, so the rate covers requests that finished past the deadline: 1000
    // answers in 5.01 s give 199.6 requests/s, not 200.
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const benchload::Latencies all(lat);
    return {static_cast<double>(all.Count()) / elapsed, all.Ms(0.50), all.Ms(0.99), all.Count(), failed.load()};
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    // atof gives 0 for text that is not a number, so such an argument also falls back to 5 s.
    if (seconds <= 0) seconds = 5.0;
    std::string dir = (std::filesystem::temp_directory_path() / ("vq-bench-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);
    vq::instr::log::InitLogger("warn", false, {dir + "/service.log"});

    api::ServerSettings set;
    set.Server.APIVersion = "v1";
    // Port 0 lets the kernel choose a free port, which is read back from TCPAddr once the server
    // listens.
    set.Server.Address = "127.0.0.1:0";
    set.Server.SocketAddress = dir + "/api.sock";
    set.Server.RspamdToken = "bench-token";
    api::ServerDeps deps;
    deps.clock = vq::core::SystemClock();
    deps.fileOps = vq::helpers::SystemFileOps();
    deps.userProvider = vq::users::NewUserProvider();
    // Only the health route is asked: the defaults and the activity monitor have no database here.
    auto defaults = std::make_shared<vq::models::WTCAccountDefaultSettings>(vq::db::Handles{});
    // The lambda's copy of the shared_ptr keeps the object alive behind the reference it returns.
    deps.accountDefaults = [defaults]() -> vq::models::WTCAccountDefaultSettings& { return *defaults; };
    deps.activityEnv = std::make_shared<vq::models::am::Env>();
    auto srv = api::NewAPIHTTPServer(set, deps);
    if (!srv) {
        std::fprintf(stderr, "server: %s\n", srv.error().Message().c_str());
        return 1;
    }
    auto [ctx, cancel] = vq::core::Context::WithCancel(vq::core::Context::Background());
    vq::core::Status result;
    // The thread writes result and uses srv by reference, so it must be joined before main's
    // locals go away.
    std::thread runner([&, ctx = ctx] { result = (*srv)->Run(ctx); });
    while ((*srv)->TCPAddr().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string addr = (*srv)->TCPAddr();
    int port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());

    std::printf("GET /health, keep-alive, %.1f s per run, %u hardware threads\n\n", seconds,
                std::thread::hardware_concurrency());
    std::printf("%-10s %5s %12s %10s %10s %10s\n", "listener", "conns", "requests/s", "p50 ms", "p99 ms", "requests");
    int rc = 0;
    for (bool overUnix : {false, true})
        for (int conns : {1, 8}) {
            // The outcome is dropped, so errors during warm-up do not affect the exit code.
            run(overUnix, conns, set.Server.SocketAddress, port, 0.3);  // warm-up
            Outcome o = run(overUnix, conns, set.Server.SocketAddress, port, seconds);
            std::printf("%-10s %5d %12.0f %10.3f %10.3f %10zu%s\n", overUnix ? "unix" : "tcp", conns, o.rps, o.p50ms,
                        o.p99ms, o.requests, o.failed ? "  (errors)" : "");
            if (o.failed) rc = 1;
        }
    // Cancelling the context tells Run to stop, and the join waits until it has returned; only
    // then is the folder with its socket and log removed.
    cancel();
    runner.join();
    std::filesystem::remove_all(dir);
    return rc;
}
