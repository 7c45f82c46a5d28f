// The HTTP client of the Brask node upload: one request per call over TCP (libcurl), with no
// time limit of its own, so the request's context bounds it. HTTPClient is the seam; the
// process-wide default client holds no mutable state and serves any number of tasks at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace vq::controllers {

// One request, built and checked before anything is sent.
struct HTTPRequest {
    core::Context ctx = core::Context::Background();
    std::string method;
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string_view body;             // not copied: must outlive Do

    void SetHeader(std::string_view name, std::string_view value);
};

// A request under ctx; fails when the URL cannot be parsed as an http or https URL.
core::Result<HTTPRequest> NewRequestWithContext(const core::Context& ctx, std::string method, std::string url,
                                                std::string_view body);

class HTTPClient {
public:
    virtual ~HTTPClient() = default;
    // Sends the request and gives the reply's status code; the reply's body is read and
    // dropped. A context that ended gives its own error (canceled or deadline exceeded).
    virtual core::Result<long> Do(const HTTPRequest& req) = 0;
};

// The process-wide client. Proxies come from the environment as usual, except for loopback
// addresses, which are always reached directly.
std::shared_ptr<HTTPClient> DefaultHTTPClient();

// The standard reason phrase of a status code; empty for a code without one. The one table of
// reason phrases: the API server's answers use it as well.
std::string_view StatusText(long code);

}  // namespace vq::controllers
