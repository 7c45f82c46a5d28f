/*
 * Carries out one HTTP exchange over a unix socket with libcurl. New checks the URL and creates
 * the handle, headers and body are gathered, and Do sets the options and runs the transfer, during
 * which the two callbacks fill Impl. headersDone then decides whether a failure is returned as an
 * error or attached to a partial reply. Nothing resets that state and Do moves the reply out, so
 * an object serves one Do.
 */
#include "rspamd/unix_http.h"


#include <cstdlib>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/gofmt.h"
#include "helpers/curl.h"

namespace vq::rspamd {

using core::Error;
using core::Fail;
using core::Result;


struct UnixHttpRequest::Impl {
    core::Context ctx;
    std::string method;
    std::string url;
    std::string socketPath;
    std::vector<std::string> headers;

    CURL* easy = nullptr;
    bool headersDone = false;
    UnixHttpResponse resp;

    Impl(core::Context c) : ctx(std::move(c)) {}
    ~Impl() {
        if (easy) curl_easy_cleanup(easy);
    }

    // libcurl passes one header line per call, without a terminating zero, so the length comes
    // from size * n. Returning any other count would abort the transfer.
    static size_t onHeader(char* data, size_t size, size_t n, void* self) {
        auto* impl = static_cast<Impl*>(self);
        std::string_view line(data, size * n);
        // A blank line ends a header block; only a final (non-1xx) status makes it the reply's.
        if (line == "\r\n" || line == "\n") {
            long code = 0;
            curl_easy_getinfo(impl->easy, CURLINFO_RESPONSE_CODE, &code);
            if (code >= 200) impl->headersDone = true;
        }
        return size * n;
    }
    static size_t onBody(char* data, size_t size, size_t n, void* self) {
        static_cast<Impl*>(self)->resp.body.append(data, size * n);
        return size * n;
    }
};

UnixHttpRequest::UnixHttpRequest(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because unique_ptr needs the complete Impl to destroy it.
UnixHttpRequest::UnixHttpRequest(UnixHttpRequest&&) noexcept = default;
UnixHttpRequest& UnixHttpRequest::operator=(UnixHttpRequest&&) noexcept = default;
UnixHttpRequest::~UnixHttpRequest() = default;

Result<UnixHttpRequest> UnixHttpRequest::New(const core::Context& ctx, std::string method, std::string url,
                                             std::string socketPath) {
    helpers::CurlGlobalInit();
    CURLU* u = curl_url();
    if (!u) return Fail(Error::New("out of memory"));
    // Parses only to reject a bad URL early; the URL handle is freed before the check, so both
    // outcomes release it.
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    curl_url_cleanup(u);
    if (uc != CURLUE_OK) return Fail(Error::New(fmt::format("parse {}: {}", core::Quote(url), curl_url_strerror(uc))));

    auto impl = std::make_unique<Impl>(ctx);
    impl->method = std::move(method);
    impl->url = std::move(url);
    impl->socketPath = std::move(socketPath);
    impl->easy = curl_easy_init();
    if (!impl->easy) return Fail(Error::New("failed to create a transfer handle"));
    return UnixHttpRequest(std::move(impl));
}

void UnixHttpRequest::SetHeader(std::string name, std::string value) {
    impl_->headers.push_back(std::move(name) + ": " + std::move(value));
}

Result<UnixHttpResponse> UnixHttpRequest::Do(std::chrono::milliseconds timeout) {
    Impl& r = *impl_;
    if (auto err = r.ctx.Err()) return Fail(*err);

    CURL* e = r.easy;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* hdrs = nullptr;
    for (const auto& h : r.headers) hdrs = curl_slist_append(hdrs, h.c_str());
    // rspamd does not answer "100 Continue"; without this a larger body would wait a second.
    hdrs = curl_slist_append(hdrs, "Expect:");

    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, r.socketPath.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // the socket is the peer: no proxy from the environment
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, helpers::CurlOpenCloexecSocket);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &r);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &r);
    if (hasBody_) {
        // libcurl keeps the pointer without copying the data, and the explicit size lets the body
        // contain zero bytes.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
    }
    if (r.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        // Without a size of 0, libcurl would try to get the body of an empty POST from its read
        // callback, by default standard input.
        if (!hasBody_) curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    } else if (r.method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }

    auto transfer = helpers::CurlPerform(r.ctx, e);
    if (!transfer) {
        curl_slist_free_all(hdrs);
        return Fail(transfer.error());
    }
    std::optional<CURLcode> result = transfer->code;
    std::optional<Error> multiErr = transfer->multiErr;
    // Detaches the list before it is freed, so the handle keeps no pointer to it.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(hdrs);

    std::optional<Error> err = multiErr;
    // Without a result code or a multiErr, the context's error explains the end, with ErrCanceled
    // as the fallback. A failed result code takes precedence over multiErr.
    if (!result && !err) err = r.ctx.Err().value_or(core::ErrCanceled);
    if (result && *result != CURLE_OK)
        err = Error::New(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(*result)));
    if (err) {
        // If 300 of 1000 body bytes arrived after a 200, the caller gets status 200, those 300
        // bytes and bodyErr; a failure before the headers ended gives only the error.
        if (!r.headersDone) return Fail(*err);
        r.resp.bodyErr = *err;
    }
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &r.resp.statusCode);
    return std::move(r.resp);
}

}  // namespace vq::rspamd
