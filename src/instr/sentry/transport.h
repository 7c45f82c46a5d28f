// The client's sender: a bounded queue of encoded envelopes and one thread that posts them,
// one at a time, with libcurl. Enqueue and Flush may be called from any thread; destroying
// the transport stops the thread and aborts a request in flight.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "instr/log/log.h"

namespace vq::instr::sentry {

class Transport {
public:
    struct Options {
        std::string url;         // the envelope endpoint
        std::string authHeader;  // the value of "X-Sentry-Auth"
        size_t capacity = 100;
        std::chrono::milliseconds requestTimeout{30000};
        bool debug = false;
    };

    explicit Transport(Options options);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Queues one envelope; false when the queue is full and the envelope was dropped.
    bool Enqueue(std::string envelope);
    // Waits until the queue is empty and no request is in flight, or the timeout passed.
    bool Flush(std::chrono::milliseconds timeout);

private:
    void run();
    void send(void* curl, const std::string& envelope);

    const Options opts_;
    std::mutex mu_;
    std::condition_variable wake_;  // the sender: work or stop
    std::condition_variable idle_;  // flushers: queue drained
    std::deque<std::string> queue_;
    bool inFlight_ = false;
    bool stop_ = false;
    std::atomic<bool> abort_{false};  // read by the request in flight
    std::thread thread_;
};

// A debug line of the client, written when the client's debug output is on. It never holds
// the DSN or its key.
void DebugLine(bool on, std::string_view message, std::initializer_list<log::Field> fields = {});

}  // namespace vq::instr::sentry
