/*
 * Carries encoded envelopes from callers to the crash-report endpoint. Enqueue only places an
 * envelope in the bounded queue; the thread started by the constructor takes them out and posts
 * each one. The queue's pending count links the two sides, and Flush waits on it. Outcomes show up
 * solely as debug lines, since the sending thread has no caller to report to.
 */
#include "instr/sentry/transport.h"

#include "core/required.h"

#include "instr/sentry/event.h"

namespace vq::instr::sentry {

void DebugLine(bool on, std::string_view message, std::initializer_list<log::Field> fields) {
    if (!on) return;
    log::Instance().With({log::String("component", "sentry")}).Info(message, fields);
}

Transport::Transport(Options options)
    : opts_(std::move(options)),
      client_(core::Required(opts_.client, "crash-report transport HTTP client")),
      stopping_(core::Context::WithCancel(core::Context::Background())),
      queue_(opts_.capacity) {
    // Started last, because run uses the client, the stop context and the queue at once.
    thread_ = std::thread([this] { run(); });
}

// Closing the queue lets run's loop end, and cancelling aborts a post in flight; without both, the
// join could wait long. The join comes before the members run uses are destroyed.
Transport::~Transport() {
    queue_.Close();
    stopping_.second();
    thread_.join();
}

bool Transport::Enqueue(std::string envelope) {
    switch (queue_.TryPush(std::move(envelope))) {
        case core::BoundedQueue<std::string>::PushResult::Queued: return true;
        case core::BoundedQueue<std::string>::PushResult::Full:
            DebugLine(opts_.debug, "event dropped: the send queue is full",
                      {log::Int("capacity", static_cast<int64_t>(queue_.Capacity()))});
            return false;
        case core::BoundedQueue<std::string>::PushResult::Closed: return false;
    }
    return false;
}

// True means every envelope was tried, not accepted: run marks one done whatever send met.
bool Transport::Flush(std::chrono::milliseconds timeout) {
    bool ok = queue_.WaitIdle(timeout);
    DebugLine(opts_.debug, ok ? "flush done" : "flush timed out",
              {log::Int("pending", static_cast<int64_t>(queue_.Pending()))});
    return ok;
}

void Transport::run() {
    while (auto envelope = queue_.Pop()) {
        send(*envelope);
        // Done follows send, so an envelope being posted still counts as pending for Flush.
        queue_.Done();
    }
}

void Transport::send(const std::string& envelope) {
    auto req = helpers::NewRequest(stopping_.first, "POST", opts_.url);
    if (!req) {
        DebugLine(opts_.debug, "sending event failed", {log::String("error", req.error().Message())});
        return;
    }
    // The crash-report endpoint is reached like any host: proxies as the environment says.
    req->loopbackDirect = false;
    req->timeout = opts_.requestTimeout;
    req->SetHeader("Content-Type", "application/x-sentry-envelope");
    req->SetHeader("X-Sentry-Auth", opts_.authHeader);
    req->SetHeader("User-Agent", ClientName());
    req->SetBody(envelope);
    auto resp = client_->Do(*req);
    if (!resp) {
        DebugLine(opts_.debug, "sending event failed", {log::String("error", resp.error().Message())});
        return;
    }
    if (resp->bodyErr) {
        DebugLine(opts_.debug, "sending event failed", {log::String("error", resp->bodyErr->Message())});
        return;
    }
    long status = resp->statusCode;
    // A 200 logs "event sent", a 429 "event refused"; neither is posted again.
    DebugLine(opts_.debug, status >= 200 && status < 300 ? "event sent" : "event refused",
              {log::Int("status", status)});
}

}  // namespace vq::instr::sentry
