#include "instr/sentry/transport.h"

#include "instr/sentry/event.h"

namespace vq::instr::sentry {

void DebugLine(bool on, std::string_view message, std::initializer_list<log::Field> fields) {
    if (!on) return;
    log::Instance().With({log::String("component", "sentry")}).Info(message, fields);
}

Transport::Transport(Options options)
    : opts_(std::move(options)),
      client_(opts_.client ? opts_.client : helpers::DefaultHTTPClient()),
      stopping_(core::Context::WithCancel(core::Context::Background())) {
    thread_ = std::thread([this] { run(); });
}

Transport::~Transport() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    stopping_.second();
    wake_.notify_all();
    idle_.notify_all();
    thread_.join();
}

bool Transport::Enqueue(std::string envelope) {
    {
        std::lock_guard lk(mu_);
        if (stop_) return false;
        if (queue_.size() >= opts_.capacity) {
            DebugLine(opts_.debug, "event dropped: the send queue is full",
                      {log::Int("capacity", static_cast<int64_t>(opts_.capacity))});
            return false;
        }
        queue_.push_back(std::move(envelope));
    }
    wake_.notify_one();
    return true;
}

bool Transport::Flush(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    bool drained = idle_.wait_for(lk, timeout, [this] { return stop_ || (queue_.empty() && !inFlight_); });
    bool ok = drained && !stop_;
    DebugLine(opts_.debug, ok ? "flush done" : "flush timed out",
              {log::Int("pending", static_cast<int64_t>(queue_.size() + (inFlight_ ? 1 : 0)))});
    return ok;
}

void Transport::run() {
    std::unique_lock lk(mu_);
    for (;;) {
        wake_.wait(lk, [this] { return stop_ || !queue_.empty(); });
        if (stop_) break;
        std::string envelope = std::move(queue_.front());
        queue_.pop_front();
        inFlight_ = true;
        lk.unlock();
        send(envelope);
        lk.lock();
        inFlight_ = false;
        if (queue_.empty()) idle_.notify_all();
    }
    queue_.clear();
    lk.unlock();
    idle_.notify_all();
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
    DebugLine(opts_.debug, status >= 200 && status < 300 ? "event sent" : "event refused",
              {log::Int("status", status)});
}

}  // namespace vq::instr::sentry
