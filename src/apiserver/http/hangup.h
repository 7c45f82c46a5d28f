// Cancels a request's context when its client hangs up while the handler runs: the answer then
// has nobody to go to, and whatever works for it may stop. One epoll thread per server; each
// connection registers once, and each request arms and disarms its own entry, so requests share
// no lock. All operations may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <map>

#include "core/context.h"

namespace vq::apiserver::http {

class HangupWatcher {
public:
    struct Entry {
        int fd;
        uint64_t key = 0;  // the entry's epoll tag: never reused, unlike its address
        std::mutex mu;
        core::CancelFunc cancel;  // set while a handler runs
        bool hungUp = false;      // the peer closed while nothing was armed

        void Arm(core::CancelFunc c);
        void Disarm();
    };

    // Nothing when the platform refuses the watcher; requests then just are not watched.
    static std::shared_ptr<HangupWatcher> Start();
    ~HangupWatcher();

    std::shared_ptr<Entry> Register(int fd);
    // Before the descriptor closes.
    void Unregister(const std::shared_ptr<Entry>& e);
    // Ends the watcher's thread.
    void Stop();

private:
    HangupWatcher();
    void loop();

    int ep_;
    int stop_;
    std::mutex mu_;
    uint64_t nextKey_ = 0;  // 0 tags the stop signal
    std::map<uint64_t, std::shared_ptr<Entry>> live_;
};

}  // namespace vq::apiserver::http
