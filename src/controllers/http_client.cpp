/*
 * Checks and builds HTTP requests, sends each one through libcurl, and maps status codes to reason
 * phrases. NewRequestWithContext rejects bad input before any network work; the caller may then
 * add header lines, and the client's Do turns the request into a fresh easy handle and returns the
 * status code or an error. The handle, header list and error buffer are local to one Do call, so
 * calls share no request state through the client. The context travels inside the request and is
 * handed to the transfer helper.
 */
#include "controllers/http_client.h"


#include <cstdlib>
#include <mutex>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/gofmt.h"
#include "helpers/curl.h"

namespace vq::controllers {

using core::Error;
using core::Fail;
using core::Result;

namespace {

// Returning the full size tells libcurl that every byte was consumed; a smaller count would abort
// the transfer with a write error. Without a callback libcurl would write the reply to stdout.
size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

class curlClient : public HTTPClient {
public:
    Result<long> Do(const HTTPRequest& req) override;
};

// A returned status means only that the HTTP exchange finished: 404 or 500 comes back as a value,
// not as an error, so callers must check it.
Result<long> curlClient::Do(const HTTPRequest& req) {
    // A context that has already ended costs no handle and no connection.
    if (auto err = req.ctx.Err()) return Fail(*err);
    helpers::CurlGlobalInit();
    CURL* e = curl_easy_init();
    if (!e) return Fail(Error::New("failed to create a transfer handle"));

    // Zeroed so that an empty first byte later means libcurl left no message. The handle keeps a
    // pointer to this buffer, so it must outlive the handle.
    char errbuf[CURL_ERROR_SIZE] = {0};
    // Null is the empty list. libcurl keeps the list by pointer, so it is freed only after the
    // transfer on both ways out.
    curl_slist* hdrs = nullptr;
    for (const auto& h : req.headers) hdrs = curl_slist_append(hdrs, h.c_str());
    // A receiver that never answers "100 Continue" would cost a second per upload.
    hdrs = curl_slist_append(hdrs, "Expect:");

    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    // Keeps libcurl from using signals for timeouts, which would be unsafe with several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, helpers::CurlOpenCloexecSocket);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discardBody);
    // A GET takes neither branch, so a body set on it is not sent.
    if (req.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        // The body is a view without a terminating zero and may hold zero bytes, so libcurl must
        // be given the length instead of measuring it.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    } else if (req.method != "GET") {
        // This replaces only the verb. Setting post fields below would otherwise make the request
        // a POST; with it, a PUT with a body still goes out as PUT.
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        if (!req.body.empty()) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
        }
    }

    auto transfer = helpers::CurlPerform(req.ctx, e);
    if (!transfer) {
        curl_slist_free_all(hdrs);
        curl_easy_cleanup(e);
        return Fail(transfer.error());
    }
    std::optional<CURLcode> result = transfer->code;
    std::optional<Error> multiErr = transfer->multiErr;
    long status = 0;
    // Must be read before the cleanup, which destroys the handle's transfer data.
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(e);
    curl_slist_free_all(hdrs);

    if (multiErr) return Fail(*multiErr);
    // No result code means the transfer did not run to its end; the context's own error is
    // preferred, with canceled as the fallback.
    if (!result) return Fail(req.ctx.Err().value_or(core::ErrCanceled));
    if (*result != CURLE_OK) {
        // The buffer's text is more specific than the generic one for the code, so it wins when
        // present.
        std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(*result));
        return Fail(Error::New(fmt::format("{} {}: {}", req.method, core::Quote(req.url), text)));
    }
    return status;
}

}  // namespace

// Appends without looking for an earlier line: setting one name twice leaves two entries.
void HTTPRequest::SetHeader(std::string_view name, std::string_view value) {
    headers.push_back(fmt::format("{}: {}", name, value));
}

Result<HTTPRequest> NewRequestWithContext(const core::Context& ctx, std::string method, std::string url,
                                          std::string_view body) {
    helpers::CurlGlobalInit();
    CURLU* u = curl_url();
    if (!u) return Fail(Error::New("out of memory"));
    // With flags 0 no scheme is guessed, so "example.com/x" fails here, while an ftp URL that
    // parses is refused by the scheme check below.
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    std::string scheme;
    if (uc == CURLUE_OK) {
        char* s = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && s) scheme = s;
        // The scheme string belongs to the caller and was copied above; freeing null is harmless.
        curl_free(s);
    }
    curl_url_cleanup(u);
    if (uc != CURLUE_OK) return Fail(Error::New(fmt::format("parse {}: {}", core::Quote(url), curl_url_strerror(uc))));
    if (scheme != "http" && scheme != "https")
        return Fail(Error::New(fmt::format("unsupported protocol scheme {}", core::Quote(scheme))));
    // A header value may not carry a line break: it would end the request's header early.
    if (method.empty() || method.find_first_of(" \r\n") != std::string::npos)
        return Fail(Error::New(fmt::format("invalid method {}", core::Quote(method))));
    HTTPRequest r;
    r.ctx = ctx;
    r.method = std::move(method);
    r.url = std::move(url);
    r.body = body;
    return r;
}

std::shared_ptr<HTTPClient> DefaultHTTPClient() {
    // Built once on first use, even when several threads arrive together; every caller shares the
    // same object.
    static const std::shared_ptr<HTTPClient> c = std::make_shared<curlClient>();
    return c;
}

// The views point at string literals, so they stay valid for the whole run. Unlisted codes such as
// 306 or 509 give an empty view.
std::string_view StatusText(long code) {
    switch (code) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 414: return "Request URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Requested Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

}  // namespace vq::controllers
