// The sender-limit notifier: Notify queues notices (at most 100 waiting), a collecting task
// gathers them into a de-duplicated batch, and a worker sends the batch on every tick as one
// document per unix-socket connection, with three attempts. Notify may be called from any
// thread; destruction stops both tasks (the process-wide instance is never destroyed).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "config/config.h"
#include "core/bounded_queue.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "helpers/unix_socket.h"
#include "instr/log/log.h"
#include "instr/stat/metrics/samples.h"
#include "notifications/notifier.h"

namespace vq::notifications {

inline constexpr const char* kDefaultSocketPath = "/var/run/velskmail/ve-notifier.sock";
inline constexpr std::chrono::seconds kDefaultInterval{2700};
inline constexpr size_t kQueueSize = 100;
inline constexpr int kAttempts = 3;

// The notifier's effects: dialer, clock, addSample and report are required.
struct SlNotifierDeps {
    std::shared_ptr<helpers::UnixDialer> dialer;
    std::shared_ptr<core::Clock> clock;
    // Where a delivered document is counted.
    std::function<void(instr::stat::metrics::APICallSample)> addSample;
    // Where a dropped batch is reported; the crash-report hub when empty, as every failure is.
    std::function<void(const core::Error&)> report = nullptr;
    core::Duration pause = std::chrono::seconds(5);          // between two attempts
    core::Duration dialTimeout = std::chrono::seconds(5);    // per connect
    core::Duration writeTimeout = std::chrono::seconds(10);  // per document write
};

// The notices gathered since the last send, each object once.
class batch {
public:
    void add(SLInfo info);
    std::vector<SLInfo> drain();

private:
    std::mutex mu_;  // guards data_ and keys_
    std::vector<SLInfo> data_;
    std::unordered_set<std::string> keys_;
};

class SlNotifier : public Notifier {
public:
    // ctx is the service context: once it has ended new notices are dropped, while those
    // already queued are still gathered and sent.
    SlNotifier(const core::Context& ctx, const config::NotificationsConfig& cfg, SlNotifierDeps deps);
    ~SlNotifier() override;
    SlNotifier(const SlNotifier&) = delete;
    SlNotifier& operator=(const SlNotifier&) = delete;

    void Notify(SLInfo info) override;

    const std::string& socketPath() const { return socketPath_; }
    core::Duration interval() const { return interval_; }

private:
    void collect();
    void worker();
    core::Status notifyWithRetries(const std::string& subject, const std::vector<SLInfo>& notices);
    core::Status notify(const std::string& subject, const std::vector<SLInfo>& notices);

    const std::string socketPath_;
    const core::Duration interval_;
    const core::Context ctx_;
    SlNotifierDeps deps_;
    const instr::log::Logger logger_;
    core::BoundedQueue<SLInfo> inChan_{kQueueSize};
    batch batch_;
    // The notifier's own life: ends only on destruction, so the worker outlives the service.
    core::Context life_;
    core::CancelFunc endLife_;
    uint64_t stopper_ = 0;
    std::thread collector_;
    std::thread worker_;
};

}  // namespace vq::notifications
