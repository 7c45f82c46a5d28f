// The statistics pusher: a queue of portions that never makes its caller wait, and one worker
// that posts them to the statistics server one at a time, retrying with back-off. Delivery is
// at most once. enqueue, stop and wait may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "helpers/http_client.h"
#include "instr/stat/backoff.h"
#include "instr/stat/environment/environment.h"
#include "instr/stat/portion.h"

namespace vq::instr::stat {

inline constexpr size_t kPusherQueueCapacity = 500;
// Room made when a portion finds the queue full (the new portion is dropped as well).
inline constexpr size_t kPusherDropOnFull = 50;
// How long the collector waits for the worker after stop; the portions still queued then get
// one post each within that time.
inline constexpr std::chrono::seconds kPusherStopWait{10};
// The limit of one post.
inline constexpr std::chrono::seconds kPusherRequestTimeout{60};

class Pusher {
public:
    virtual ~Pusher() = default;
    // Queues the portion without waiting; drops it once stopped.
    virtual void enqueue(Portion portion) = 0;
    // Refuses further portions; the worker posts what is queued once each (no back-off, within
    // the stop wait) and ends.
    virtual void stop() = 0;
    // Waits until the worker has ended: nothing then, else the error of ctx when it ends first.
    virtual core::Status wait(const core::Context& ctx) = 0;
};

// The pusher's outside effects: http, clock and identity are required.
struct PusherDeps {
    std::shared_ptr<helpers::HTTPClient> http;        // the statistics server's client
    std::shared_ptr<core::Clock> clock;               // back-off waits and durations
    std::function<double()> random;                   // jitter, in [0, 1); a generator of its own when empty
    std::shared_ptr<environment::Environment> identity;  // the token
    std::string caFile;                               // the system's CAs when empty
    core::Duration stopWait = kPusherStopWait;
};

// Builds the pusher for the configured statistics server (StatServer; Insecure picks plain
// HTTP, and changes nothing else) and starts its worker.
std::shared_ptr<Pusher> newTWPusher(const config::StatConfig& cfg, PusherDeps deps);

}  // namespace vq::instr::stat
