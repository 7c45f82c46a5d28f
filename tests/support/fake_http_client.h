// Test support: an HTTP client that opens no connection. It records every request (a streamed
// body is read through its reader, as the real client sends it) and answers the scripted reply:
// status 200 with an empty body unless a test set another. Every member may be called from
// any thread. Header only.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "helpers/http_client.h"
#include "support/recorder.h"
#include "support/switch.h"

namespace vqtest {

class FakeHTTPClient : public vq::helpers::HTTPClient {
public:
    // One request as the double saw it.
    struct Request {
        std::string method;
        std::string url;
        std::string unixSocket;
        std::vector<std::string> headers;  // "Name: value", as set
        std::string body;
        std::chrono::milliseconds timeout{0};
        bool namedErrors = false;
        // What was left of the request context's deadline as the request came; none without one.
        std::optional<vq::core::Duration> timeLeft;
    };

    FakeHTTPClient() { reply_.statusCode = 200; }

    // Every request passes through it after its body was read: Hold() keeps the request from
    // answering until Release(); a failure set on it is the transport's error (nothing came
    // back); a throw set on it escapes Do.
    Switch gate;

    vq::core::Result<vq::helpers::HTTPResponse> Do(const vq::helpers::HTTPRequest& req) override {
        Request r{req.method, req.url, req.unixSocket, req.headers, "", req.timeout, req.namedErrors, std::nullopt};
        if (auto deadline = req.ctx.Deadline()) r.timeLeft = *deadline - vq::core::SteadyClock::now();
        std::optional<vq::core::Error> readErr;
        if (req.bodyReader) {
            // As the real client: never more than the declared length, and a reader that gives
            // nothing (or too much) before it is over has cut the body short.
            char buf[16384];
            for (uint64_t left = req.bodySize; left > 0 && !readErr;) {
                size_t want = static_cast<size_t>(std::min<uint64_t>(left, sizeof buf));
                auto got = req.bodyReader->Read(buf, want);
                if (!got || *got == 0 || *got > want) {
                    readErr = got ? vq::core::ErrUnexpectedEOF : got.error();
                    break;
                }
                r.body.append(buf, *got);
                left -= *got;
            }
        } else if (req.body) {
            r.body.assign(*req.body);
        }
        requests_.Add(std::move(r));
        if (readErr) return vq::core::Fail(vq::core::Wrap(*readErr, "failed to read the request body"));
        if (auto st = gate.Pass(); !st) return vq::core::Fail(st.error());
        std::lock_guard lk(mu_);
        return reply_;
    }

    // What every later request is answered with.
    void Answer(vq::helpers::HTTPResponse r) {
        std::lock_guard lk(mu_);
        reply_ = std::move(r);
    }
    void Answer(long status, std::string body = "") {
        vq::helpers::HTTPResponse r;
        r.statusCode = status;
        r.body = std::move(body);
        Answer(std::move(r));
    }
    // Nothing comes back: every later request fails with err.
    void FailWith(vq::core::Error err) { gate.FailWith(std::move(err)); }

    std::vector<Request> Requests() const { return requests_.All(); }
    // Waits until n requests have come; false after the timeout.
    bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return requests_.WaitFor(n, timeout);
    }

private:
    mutable std::mutex mu_;
    vq::helpers::HTTPResponse reply_;
    Recorder<Request> requests_;
};

}  // namespace vqtest
