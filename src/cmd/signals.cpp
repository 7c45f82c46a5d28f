#include "cmd/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "instr/log/log.h"

namespace vq::cmd {

namespace {

constexpr int kStopSignals[] = {SIGABRT, SIGHUP, SIGINT, SIGTERM, SIGQUIT};
int signalPipe[2] = {-1, -1};

extern "C" void onStopSignal(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    // The pipe is non-blocking: when it is full the signal is dropped, like a full queue.
    [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &b, 1);
    errno = saved;
}

void restoreDefaults() {
    for (int s : kStopSignals) ::signal(s, SIG_DFL);
}

const char* signalName(int sig) {
    switch (sig) {
        case SIGABRT: return "aborted";
        case SIGHUP: return "hangup";
        case SIGINT: return "interrupt";
        case SIGTERM: return "terminated";
        case SIGQUIT: return "quit";
    }
    return "unknown signal";
}

std::mutex watcherMu;
uint64_t activeGeneration = 0;
int standDownFd = -1;  // eventfd of the active watcher

}  // namespace

void installSignalHandlers() {
    if (signalPipe[0] >= 0) return;
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : kStopSignals) ::sigaction(s, &sa, nullptr);
    // A peer that goes away mid-write must give EPIPE, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
}

void signalHandler(core::Context ctx, core::CancelFunc cancel, core::WaitGroup& wg, SignalWatcherOptions opts) {
    installSignalHandlers();
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    uint64_t generation;
    {
        std::lock_guard lk(watcherMu);
        generation = ++activeGeneration;
        if (standDownFd >= 0) {
            uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(standDownFd, &one, sizeof one);
        }
        standDownFd = wake;
    }
    uint64_t cbId = ctx.OnDone([wake] {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    });
    std::thread([ctx, cancel, &wg, opts, wake, generation, cbId] {
        bool stoodDown = false;
        // Hands the five signals back to the system (unless a newer watcher has them by now),
        // so that the next one ends the process at once.
        auto stopWatching = [&] {
            ctx.RemoveOnDone(cbId);
            std::lock_guard lk(watcherMu);
            if (!stoodDown && activeGeneration == generation) {
                restoreDefaults();
                standDownFd = -1;
            }
        };
        bool signalled = false;
        for (;;) {
            pollfd fds[2] = {{signalPipe[0], POLLIN, 0}, {wake, POLLIN, 0}};
            int r = ::poll(fds, 2, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents & POLLIN) {
                std::lock_guard lk(watcherMu);
                stoodDown = activeGeneration != generation;
                break;  // context ended, or a newer watcher took over
            }
            if (fds[0].revents & POLLIN) {
                unsigned char b = 0;
                if (::read(signalPipe[0], &b, 1) != 1) continue;
                auto logger = log::Instance();
                logger.Info("stop execution", {log::String("signal", signalName(b))});
                if (opts.onSignal) opts.onSignal();
                logger.Sync();
                signalled = true;
                break;
            }
        }
        // Watching stops before the cancel: the cancel flushes crash reports for seconds, and a
        // second stop signal meanwhile must end the process, not wait in a pipe nobody reads.
        stopWatching();
        if (signalled) cancel();
        ::close(wake);
        wg.Done();
    }).detach();
}

}  // namespace vq::cmd
