/*
 * Keeps a mutex-guarded list of callbacks and runs them before ending the process without static
 * destructors or atexit handlers.
 */
#include "core/exit.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <vector>

namespace vq::core {

namespace {
std::mutex& flushMu() {
    static auto* m = new std::mutex;
    return *m;
}
std::vector<std::function<void()>>& flushers() {
    static auto* v = new std::vector<std::function<void()>>;
    return *v;
}
}  // namespace

void RegisterExitFlusher(std::function<void()> fn) {
    std::lock_guard lk(flushMu());
    flushers().push_back(std::move(fn));
}

void Exit(int code) {
    std::vector<std::function<void()>> fns;
    {
        std::lock_guard lk(flushMu());
        // Copied so that callbacks run without the lock: one that registers another does not
        // deadlock, but the newcomer is not run.
        fns = flushers();
    }
    for (auto& f : fns) f();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace vq::core
