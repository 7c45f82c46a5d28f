#include "helpers/curl.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <mutex>
#include <set>

namespace vq::helpers {

namespace {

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
    for (int fd : inheritableFds())
        if (!before.contains(fd)) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return m;
}

}  // namespace vq::helpers
