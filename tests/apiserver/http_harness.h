// The HTTP layer's test harness: an HTTPServer with a handler and options of the test's own on
// a unix socket and a loopback port, and a latch for handlers. Used by one test at a time.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "apiserver/conns.h"
#include "apiserver/http/server.h"
#include "instr/log/log.h"
#include "support.h"
#include "support/scratch.h"

namespace apitest {

namespace api = vq::apiserver;
using namespace std::chrono_literals;

// An HTTPServer on its own unix socket and loopback port, serving one handler.
class Harness {
public:
    // With a registry, unix connections are registered in it as the API server registers them.
    explicit Harness(api::Handler h, std::shared_ptr<api::connRegistry> registry = nullptr,
                     const std::function<void(api::http::HTTPServerOptions&)>& tune = {}, const std::string& level = "info") {
        vq::instr::log::InitLogger(level, false, {logFile = dir / "http.log"});
        api::http::HTTPServerOptions o;
        o.handler = std::move(h);
        o.clock = vq::core::SystemClock();
        if (tune) tune(o);
        o.connState = [registry](const std::string& addr, api::http::ConnState st) {
            if (registry && st == api::http::ConnState::Closed) registry->del(addr);
        };
        srv = std::make_unique<api::http::HTTPServer>(std::move(o));
        socket = dir / "h.sock";
        auto u = api::http::ListenUnix(socket, 0777);
        auto t = api::http::ListenTCP("127.0.0.1:0");
        EXPECT_TRUE(u && t);
        unixL = registry ? std::unique_ptr<api::http::Listener>(new api::connSaveListener(std::move(*u), registry))
                         : std::move(*u);
        tcpL = std::move(*t);
        tcp = tcpL->Addr();
        threads.emplace_back([this] { unixEnd = srv->Serve(*unixL); });
        threads.emplace_back([this] { tcpEnd = srv->Serve(*tcpL); });
    }
    ~Harness() {
        if (!stopped) (void)srv->Shutdown(vq::core::SteadyClock::now() + 2s);
        for (auto& t : threads) t.join();
    }
    vq::core::Status Shutdown(std::chrono::milliseconds within) {
        stopped = true;
        return srv->Shutdown(vq::core::SteadyClock::now() + within);
    }

    vqtest::ScratchDir dir;
    std::string logFile, socket, tcp;
    std::unique_ptr<api::http::HTTPServer> srv;
    std::unique_ptr<api::http::Listener> unixL, tcpL;
    std::vector<std::thread> threads;
    vq::core::Status unixEnd, tcpEnd;
    bool stopped = false;
};

// Waits for a condition another thread makes true.
struct Latch {
    std::mutex mu;
    std::condition_variable cv;
    bool set = false;
    void Set() {
        std::lock_guard lk(mu);
        set = true;
        cv.notify_all();
    }
    bool Wait(std::chrono::milliseconds d = 5s) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, d, [&] { return set; });
    }
};

}  // namespace apitest
