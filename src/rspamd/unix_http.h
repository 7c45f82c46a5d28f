// One HTTP request over a unix stream socket, whatever host the URL names (libcurl). Each
// request opens its own connection and closes it when it ends; the caller's context cancels
// it at once. A request object belongs to one task; distinct requests run in parallel.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace vq::rspamd {

struct UnixHttpResponse {
    long statusCode = 0;
    std::string body;
    // Set when the connection failed after the status and headers had arrived: the body is
    // then incomplete.
    std::optional<core::Error> bodyErr;
};

class UnixHttpRequest {
public:
    // Fails when the URL cannot be parsed or the transfer handle cannot be made.
    static core::Result<UnixHttpRequest> New(const core::Context& ctx, std::string method, std::string url,
                                             std::string socketPath);
    UnixHttpRequest(UnixHttpRequest&&) noexcept;
    UnixHttpRequest& operator=(UnixHttpRequest&&) noexcept;
    ~UnixHttpRequest();

    // The body is not copied and must outlive Do.
    void SetBody(std::string_view body) { body_ = body; hasBody_ = true; }
    void SetHeader(std::string name, std::string value);

    // Sends the request and reads the whole reply, all within timeout and the context's life.
    // A failure before the reply's headers were complete is the error; a context that ended
    // gives its own error (canceled or deadline exceeded).
    core::Result<UnixHttpResponse> Do(std::chrono::milliseconds timeout);

private:
    struct Impl;
    explicit UnixHttpRequest(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    std::string_view body_;
    bool hasBody_ = false;
};

}  // namespace vq::rspamd
