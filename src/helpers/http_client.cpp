/*
 * Sends one HTTP request per call through libcurl and returns the reply, with the caller's context
 * able to cut the transfer short. A request is checked in NewRequest, then Do turns it into
 * options on a fresh easy handle, and perform drives that handle through a multi handle of its
 * own. Meanwhile libcurl calls back into an exchange on Do's stack, which feeds the request body
 * and collects the reply. Once perform is back, Do weighs the transfer's code, the context and the
 * callbacks' notes to choose between a failure and a reply. What outlives a call is the client's
 * optional share of connections and DNS results.
 */
#include "helpers/http_client.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <set>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/gofmt.h"
#include "helpers/fs.h"

namespace vq::helpers {

using core::Error;
using core::Fail;
using core::Result;

namespace {

// Called on each path that may be the first to touch libcurl: a reusing client's constructor, Do
// and NewRequest. The once_flag lets them race without a second initialisation.
void curlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// SOCK_CLOEXEC sets the flag in the same call that makes the socket, so there is no moment at
// which a child started by another thread could inherit it. A failure returns -1, which libcurl
// reads as a bad socket.
curl_socket_t openCloexecSocket(void*, curlsocktype, curl_sockaddr* addr) {
    return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}


// curl_multi_init with its internal wake-up socket pair marked close-on-exec: libcurl offers
// no hook for it, so the new descriptors are marked right after.
CURLM* newCloexecMultiHandle() {
    // The lock keeps concurrent requests from seeing each other's pairs half made.
    static std::mutex mu;
    std::lock_guard lk(mu);
    // InheritableFds lists only descriptors without close-on-exec, so the difference between two
    // listings is what needs marking: with {5} before and {5, 9, 10} after, 9 and 10 are marked.
    // Descriptors that libcurl already made close-on-exec never show up here.
    std::set<int> before = InheritableFds();
    CURLM* m = curl_multi_init();
    for (int fd : InheritableFds())
        if (!before.contains(fd)) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return m;
}

// The context's end callback may still run after the transfer finished: it reaches the multi
// handle only through this guard, which is cleared before the handle is freed.
struct Waker {
    // Held during the wake-up call as well, so clearing multi waits for a wake-up in progress, and
    // a later one finds null.
    std::mutex mu;
    CURLM* multi = nullptr;
};

// How one transfer ended: its code, or a failure of the multi interface; neither when the
// context ended first.
struct Transfer {
    std::optional<CURLcode> code;
    std::optional<Error> multiErr;
};

// Runs the prepared easy handle until the transfer ends or ctx ends (the context's end wakes
// the transfer at once). An error means no transfer was started.
Result<Transfer> perform(const core::Context& ctx, CURL* easy) {
    CURLM* m = newCloexecMultiHandle();
    if (!m) return Fail(Error::New("failed to create a transfer handle"));
    curl_multi_add_handle(m, easy);
    // Shared with the callback, so the guard stays alive for a callback that outlasts this
    // function's frame. multi is filled in before OnDone registers the callback.
    auto waker = std::make_shared<Waker>();
    waker->multi = m;
    uint64_t cb = ctx.OnDone([waker] {
        std::lock_guard lk(waker->mu);
        if (waker->multi) curl_multi_wakeup(waker->multi);
    });

    Transfer out;
    // When the context ends, the loop stops with both fields of out empty, which Do reads as a
    // cancellation.
    while (!ctx.Done()) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(m, &running);
        // No running handle means the transfer is over, well or badly; its result waits in the
        // message queue, which is drained here.
        if (mc == CURLM_OK && running == 0) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(m, &left))
                if (msg->msg == CURLMSG_DONE) out.code = msg->data.result;
            if (!out.code) out.code = CURLE_OK;
            break;
        }
        // Sleeps until a socket is ready, a libcurl timer is due, or curl_multi_wakeup is called,
        // for at most a second. A wake-up sent just before the poll is not lost: it makes the next
        // poll return at once. An error from either multi call ends up in the check below.
        if (mc == CURLM_OK) mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
        if (mc != CURLM_OK) {
            out.multiErr = Error::New(curl_multi_strerror(mc));
            break;
        }
    }

    // The order matters: unregister the callback, clear the guard for one that is already running,
    // and only then detach the easy handle and free the multi handle. The easy handle itself still
    // belongs to Do, which reads the status from it.
    ctx.RemoveOnDone(cb);
    {
        std::lock_guard lk(waker->mu);
        waker->multi = nullptr;
    }
    curl_multi_remove_handle(m, easy);
    curl_multi_cleanup(m);
    return out;
}

// The state of one exchange, reached by libcurl's callbacks.
struct exchange {
    CURL* easy = nullptr;
    core::Reader* reader = nullptr;
    // Body bytes still owed to libcurl; starts at the announced size and falls with each read.
    uint64_t left = 0;
    std::optional<Error> readErr;
    // Decides in Do whether a late failure still yields a reply or fails the whole call.
    bool headersDone = false;
    HTTPResponse resp;

    // Looks only for the end of a header block. A 100 Continue block ends with a blank line too,
    // but leaves headersDone false until the real reply's block ends. Returning less than size * n
    // would abort the transfer.
    static size_t onHeader(char* data, size_t size, size_t n, void* self) {
        auto* x = static_cast<exchange*>(self);
        std::string_view line(data, size * n);
        // A blank line ends a header block; only a final (non-1xx) status makes it the reply's.
        if (line == "\r\n" || line == "\n") {
            long code = 0;
            curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &code);
            if (code >= 200) x->headersDone = true;
        }
        return size * n;
    }
    static size_t onBody(char* data, size_t size, size_t n, void* self) {
        static_cast<exchange*>(self)->resp.body.append(data, size * n);
        return size * n;
    }
    // Hands over at most what is left of the announced size. With 10 bytes left and a 16384-byte
    // buffer it asks for 10; if the reader gives 4, 6 remain for the next call. At zero it returns
    // 0, which ends the body.
    static size_t onRead(char* buf, size_t size, size_t n, void* self) {
        auto* x = static_cast<exchange*>(self);
        size_t want = static_cast<size_t>(std::min<uint64_t>(x->left, size * n));
        if (want == 0) return 0;
        auto got = x->reader->Read(buf, want);
        // The length has already been promised to the peer, so a reader that ends early cannot
        // pass for a finished body. The cause is kept in readErr because libcurl only learns that
        // the callback aborted.
        if (!got || *got == 0 || *got > want) {
            x->readErr = got ? core::ErrUnexpectedEOF : got.error();
            return CURL_READFUNC_ABORT;
        }
        x->left -= *got;
        return *got;
    }
};

class curlClient : public HTTPClient {
public:
    // Without reuse share_ stays null, and Do then forbids keeping connections. With it, the share
    // holds them, so they survive the multi handle that each request creates and frees.
    explicit curlClient(bool reuseConnections) {
        if (!reuseConnections) return;
        curlGlobalInit();
        share_ = curl_share_init();
        if (!share_) return;  // then every request has its own connection, as without reuse
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &curlClient::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &curlClient::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    ~curlClient() override {
        // Runs before locks_ is destroyed, which matters because the cleanup may call lock and
        // unlock. No Do may still be running on this client.
        if (share_) curl_share_cleanup(share_);
    }
    // The share holds this object's address for its lock callbacks, so the object must stay where
    // it is.
    curlClient(const curlClient&) = delete;
    curlClient& operator=(const curlClient&) = delete;

    Result<HTTPResponse> Do(const HTTPRequest& req) override;

private:
    // One mutex per kind of shared data, so work on the DNS cache does not wait for work on the
    // connections.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<curlClient*>(self)->locks_[data % CURL_LOCK_DATA_LAST].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<curlClient*>(self)->locks_[data % CURL_LOCK_DATA_LAST].unlock();
    }

    CURLSH* share_ = nullptr;  // the kept connections, when reused
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// Fails when no final reply header arrived. If the header was complete and the transfer broke
// afterwards, it succeeds with the body received so far and the cause in bodyErr: a 200 whose
// connection drops halfway is returned as statusCode 200 with a partial body. Callers must
// therefore look at bodyErr before using the body.
Result<HTTPResponse> curlClient::Do(const HTTPRequest& req) {
    if (auto err = req.ctx.Err()) return Fail(*err);
    curlGlobalInit();
    CURL* e = curl_easy_init();
    if (!e) return Fail(Error::New("failed to create a transfer handle"));
    exchange x;
    x.easy = e;

    // libcurl writes here during the transfer, so the buffer must outlive the easy handle. It
    // starts empty so that an empty text afterwards means there is no detail and the generic
    // message is used.
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* hdrs = nullptr;
    for (const auto& h : req.headers) hdrs = curl_slist_append(hdrs, h.c_str());
    // A peer that never answers "100 Continue" would cost a second per larger body.
    hdrs = curl_slist_append(hdrs, "Expect:");

    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    if (!req.unixSocket.empty()) {
        curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, req.unixSocket.c_str());
        curl_easy_setopt(e, CURLOPT_PROXY, "");  // the socket is the peer: no proxy from the environment
    } else if (req.loopbackDirect) {
        // Only these loopback names skip a proxy taken from the environment; other hosts still go
        // through it.
        curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    }
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    if (!req.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, req.caFile.c_str());
    // Keeps libcurl from using signals for its timeouts, which would disturb a process with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    if (share_)
        curl_easy_setopt(e, CURLOPT_SHARE, share_);
    else
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, openCloexecSocket);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    // Limits the whole transfer, body included. With zero or less no limit is set, and the context
    // is what can end a stalled transfer.
    if (req.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &exchange::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &exchange::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
    bool hasBody = req.bodyReader || req.body;
    if (req.bodyReader) {
        x.reader = req.bodyReader;
        x.left = req.bodySize;
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.bodySize));
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &exchange::onRead);
        curl_easy_setopt(e, CURLOPT_READDATA, &x);
    } else if (req.body) {
        // The explicit size lets a body contain zero bytes. libcurl does not copy what POSTFIELDS
        // points to, so the bytes must stay in place until perform returns.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
    }
    if (req.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        // Without this size libcurl would try to fetch the body of an empty POST from its read
        // callback, which by default reads standard input.
        if (!hasBody) curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    } else if (req.method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    auto transfer = perform(req.ctx, e);
    std::optional<Error> err;
    if (!transfer) {
        err = transfer.error();
    } else {
        err = transfer->multiErr;
        // Neither a code nor a multi error means the context stopped the loop; ErrCanceled stands
        // in if it reports no error of its own.
        if (!transfer->code && !err) err = req.ctx.Err().value_or(core::ErrCanceled);
        if (transfer->code && *transfer->code != CURLE_OK) {
            // The reader's own error goes first, since libcurl's text would only say that a
            // callback aborted.
            if (x.readErr) {
                err = core::Wrap(*x.readErr, "failed to read the request body");
            } else {
                std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(*transfer->code));
                err = Error::New(req.namedErrors ? fmt::format("{} {}: {}", req.method, core::Quote(req.url), text)
                                                 : text);
            }
        }
    }
    // Must come before the cleanup, which frees the handle the status is read from. The header
    // list is freed last because the handle refers to it.
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &x.resp.statusCode);
    curl_easy_cleanup(e);
    curl_slist_free_all(hdrs);
    if (err) {
        if (!transfer || !x.headersDone) return Fail(*err);
        x.resp.bodyErr = *err;
    }
    // resp is a member of a local, not a local itself, so without the move the whole body would be
    // copied.
    return std::move(x.resp);
}

}  // namespace

// Appends without looking for an earlier header of that name, so setting one twice sends two
// lines.
void HTTPRequest::SetHeader(std::string_view name, std::string_view value) {
    headers.push_back(fmt::format("{}: {}", name, value));
}

// Replaces a reader set earlier, as SetBodyReader drops an earlier body; Do would otherwise prefer
// the reader.
void HTTPRequest::SetBody(std::string_view b) {
    body = b;
    bodyReader = nullptr;
}

// r is kept as a plain pointer and must stay valid until Do returns. It has to deliver at least
// size bytes; what lies beyond them is not read.
void HTTPRequest::SetBodyReader(core::Reader* r, uint64_t size) {
    body.reset();
    bodyReader = r;
    bodySize = size;
}

// Refuses a bad request before any connection is made. With no flags given, curl_url_set demands a
// scheme, so "host/x" already fails as a parse error, while a URL that parses under another scheme
// is stopped by the check after it. A space in the method is refused because it separates the
// fields of the request's first line.
Result<HTTPRequest> NewRequest(const core::Context& ctx, std::string method, std::string url) {
    curlGlobalInit();
    CURLU* u = curl_url();
    if (!u) return Fail(Error::New("out of memory"));
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    std::string scheme;
    if (uc == CURLUE_OK) {
        char* s = nullptr;
        // libcurl allocates the string, so it is copied and then released with curl_free, which
        // accepts null when the call failed.
        if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && s) scheme = s;
        curl_free(s);
    }
    curl_url_cleanup(u);
    if (uc != CURLUE_OK) return Fail(Error::New(fmt::format("parse {}: {}", core::Quote(url), curl_url_strerror(uc))));
    if (scheme != "http" && scheme != "https")
        return Fail(Error::New(fmt::format("unsupported protocol scheme {}", core::Quote(scheme))));
    // A method may not carry a line break: it would end the request's first line early.
    if (method.empty() || method.find_first_of(" \r\n") != std::string::npos)
        return Fail(Error::New(fmt::format("invalid method {}", core::Quote(method))));
    HTTPRequest r;
    r.ctx = ctx;
    r.method = std::move(method);
    r.url = std::move(url);
    return r;
}

// One instance for the whole process, made on first use; each request opens and closes its own
// connection.
std::shared_ptr<HTTPClient> DefaultHTTPClient() {
    static const std::shared_ptr<HTTPClient> c = std::make_shared<curlClient>(false);
    return c;
}

// Each call makes a separate pool of connections, so a caller must keep the client to gain from
// reuse. The pool goes when the last pointer to the client does.
std::shared_ptr<HTTPClient> NewReusingHTTPClient() { return std::make_shared<curlClient>(true); }

// The views point at string literals and stay valid for the life of the program. A code without an
// entry, such as 299 or the 0 of a transfer that got no reply, gives an empty view.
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

}  // namespace vq::helpers
