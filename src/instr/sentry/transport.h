// The client's sender: a bounded queue of encoded envelopes and one thread that posts them,
// one at a time, through the HTTP client. Enqueue and Flush may be called from any thread;
// destroying the transport stops the thread and aborts a request in flight.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "core/bounded_queue.h"
#include "core/context.h"
#include "helpers/http_client.h"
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
        std::shared_ptr<helpers::HTTPClient> client;  // required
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
    void send(const std::string& envelope);

    const Options opts_;
    std::shared_ptr<helpers::HTTPClient> client_;
    // Ended by the destructor: a request in flight to a peer that never answers is aborted at
    // once instead of waiting for its time-out.
    std::pair<core::Context, core::CancelFunc> stopping_;
    core::BoundedQueue<std::string> queue_;
    std::thread thread_;
};

// A debug line of the client, written when the client's debug output is on. It never holds
// the DSN or its key.
void DebugLine(bool on, std::string_view message, std::initializer_list<log::Field> fields = {});

}  // namespace vq::instr::sentry
