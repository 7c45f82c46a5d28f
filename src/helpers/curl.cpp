/*
 * Runs one prepared easy handle to its end on a multi handle of its own, and keeps the descriptors
 * that libcurl opens from passing to spawned programs. CurlPerform alternates between performing
 * and polling until the transfer finishes, the multi interface fails or the context ends. The
 * context's callback shares a Waker with that loop and cuts a poll short.
 */
#include "helpers/curl.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

namespace vq::helpers {

namespace {

// An empty set can also mean that /proc/self/fd could not be opened. The listing's own descriptor
// is left out, as it is closed before the return.
std::set<int> inheritableFds() {
    std::set<int> out;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return out;
    int self = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        if (fd <= 2 || fd == self) continue;
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) out.insert(fd);
    }
    ::closedir(d);
    return out;
}

}  // namespace

void CurlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

curl_socket_t CurlOpenCloexecSocket(void*, curlsocktype, curl_sockaddr* addr) {
    return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

CURLM* NewCloexecMultiHandle() {
    // The lock keeps concurrent requests from seeing each other's pairs half made.
    static std::mutex mu;
    std::lock_guard lk(mu);
    std::set<int> before = inheritableFds();
    CURLM* m = curl_multi_init();
    // Just the newcomers are marked: with {5} before and {5, 8, 9} after, 8 and 9 change.
    for (int fd : inheritableFds())
        if (!before.contains(fd)) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return m;
}

namespace {
// The context's end callback may still run after the transfer finished: it reaches the multi
// handle only through this guard, which is cleared before the handle is freed.
struct Waker {
    std::mutex mu;
    CURLM* multi = nullptr;
};
}  // namespace

core::Result<CurlTransfer> CurlPerform(const core::Context& ctx, CURL* easy) {
    CURLM* m = NewCloexecMultiHandle();
    if (!m) return core::Fail(core::Error::New("failed to create a transfer handle"));
    curl_multi_add_handle(m, easy);
    auto waker = std::make_shared<Waker>();
    waker->multi = m;
    uint64_t cb = ctx.OnDone([waker] {
        std::lock_guard lk(waker->mu);
        if (waker->multi) curl_multi_wakeup(waker->multi);
    });

    CurlTransfer out;
    while (!ctx.Done()) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(m, &running);
        if (mc == CURLM_OK && running == 0) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(m, &left))
                if (msg->msg == CURLMSG_DONE) out.code = msg->data.result;
            if (!out.code) out.code = CURLE_OK;
            break;
        }
        // Waits a second at most, so ctx is looked at again even without a wake-up.
        if (mc == CURLM_OK) mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
        if (mc != CURLM_OK) {
            out.multiErr = core::Error::New(curl_multi_strerror(mc));
            break;
        }
    }

    ctx.RemoveOnDone(cb);
    {
        // Once this lock is taken no callback is inside curl_multi_wakeup, and a later one finds
        // multi null and does nothing.
        std::lock_guard lk(waker->mu);
        waker->multi = nullptr;
    }
    curl_multi_remove_handle(m, easy);
    curl_multi_cleanup(m);
    return out;
}

}  // namespace vq::helpers
