#include "instr/sentry/transport.h"

#include "helpers/curl.h"

#include <curl/curl.h>

#include "instr/sentry/event.h"

namespace vq::instr::sentry {

namespace {

size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

// libcurl calls this at least once a second while a request runs, so a stopping transport
// aborts a request to a peer that never answers instead of waiting for its time-out.
int abortWhenStopping(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

}  // namespace

void DebugLine(bool on, std::string_view message, std::initializer_list<log::Field> fields) {
    if (!on) return;
    log::Instance().With({log::String("component", "sentry")}).Info(message, fields);
}

Transport::Transport(Options options) : opts_(std::move(options)) {
    thread_ = std::thread([this] { run(); });
}

Transport::~Transport() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    abort_ = true;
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
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
    headers = curl_slist_append(headers, ("X-Sentry-Auth: " + opts_.authHeader).c_str());
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
    if (curl) {
        curl_easy_setopt(curl, CURLOPT_URL, opts_.url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, ClientName().c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, helpers::CurlOpenCloexecSocket);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.requestTimeout.count()));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortWhenStopping);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &abort_);
    }

    std::unique_lock lk(mu_);
    for (;;) {
        wake_.wait(lk, [this] { return stop_ || !queue_.empty(); });
        if (stop_) break;
        std::string envelope = std::move(queue_.front());
        queue_.pop_front();
        inFlight_ = true;
        lk.unlock();
        if (curl) send(curl, envelope);
        lk.lock();
        inFlight_ = false;
        if (queue_.empty()) idle_.notify_all();
    }
    queue_.clear();
    lk.unlock();
    idle_.notify_all();
    curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
}

void Transport::send(void* handle, const std::string& envelope) {
    CURL* curl = static_cast<CURL*>(handle);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, envelope.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
    CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
        DebugLine(opts_.debug, "sending event failed", {log::String("error", curl_easy_strerror(rc))});
        return;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    DebugLine(opts_.debug, status >= 200 && status < 300 ? "event sent" : "event refused",
              {log::Int("status", status)});
}

}  // namespace vq::instr::sentry
