// The HTTP client of every peer of the service (the Brask node, rspamd over its unix socket,
// the crash-report endpoint): one request per call over libcurl, bounded by the request's
// context and by no time limit unless the request sets one. HTTPClient is the seam; the libcurl
// clients serve any number of tasks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/io.h"
#include "core/result.h"

namespace vq::helpers {

// One request, built and checked (NewRequest) before anything is sent.
struct HTTPRequest {
    core::Context ctx = core::Context::Background();
    std::string method;
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    // When set, the connection goes to this unix stream socket whatever host the URL names, and
    // no proxy is used.
    std::string unixSocket;
    // Proxies come from the environment as libcurl reads them. With loopbackDirect, loopback
    // addresses are always reached directly instead, and the environment's no_proxy is not read.
    bool loopbackDirect = true;
    // When set, an https peer's certificate is checked against the CAs in this file instead of
    // the system's. The certificate and host name are checked either way.
    std::string caFile;
    // Zero: the context alone bounds the request.
    std::chrono::milliseconds timeout{0};
    // libcurl's own failures read `<METHOD> "<url>": <text>` rather than the text alone.
    bool namedErrors = false;

    void SetHeader(std::string_view name, std::string_view value);
    // The body is not copied and must outlive Do; a temporary string would not, so it is refused
    // when compiled.
    void SetBody(std::string_view body);
    void SetBody(const char* body) { SetBody(std::string_view(body)); }
    void SetBody(std::string&&) = delete;
    // The body is read from r while it is sent (r must outlive Do) and declared as size bytes;
    // the client asks r for exactly that many bytes, no more.
    void SetBodyReader(core::Reader* r, uint64_t size);

    std::optional<std::string_view> body;
    core::Reader* bodyReader = nullptr;
    uint64_t bodySize = 0;
};

// A request under ctx; fails when the URL cannot be parsed as an http or https URL or the
// method is not one word.
core::Result<HTTPRequest> NewRequest(const core::Context& ctx, std::string method, std::string url);

struct HTTPResponse {
    long statusCode = 0;
    std::string body;
    // Set when the exchange failed after the status and headers had arrived: the body is then
    // incomplete.
    std::optional<core::Error> bodyErr;
};

class HTTPClient {
public:
    virtual ~HTTPClient() = default;
    // Sends the request and reads the whole reply. A failure before the reply's headers were
    // complete is the error; a context that ended gives its own error (canceled or deadline
    // exceeded), at once.
    virtual core::Result<HTTPResponse> Do(const HTTPRequest& req) = 0;
};

// The process-wide libcurl client: every request on a connection of its own, closed when the
// request ends. Every socket a libcurl client opens is close-on-exec: the service starts MTA
// programs and the version tool while requests run, and no connection may leak into them.
std::shared_ptr<HTTPClient> DefaultHTTPClient();
// A libcurl client that keeps its connections (and name look-ups) for its later requests to
// the same peer, as a sender posting one request after another wants.
std::shared_ptr<HTTPClient> NewReusingHTTPClient();

// The standard reason phrase of a status code; empty for a code without one. The one table of
// reason phrases: the API server's answers use it as well.
std::string_view StatusText(long code);

}  // namespace vq::helpers
