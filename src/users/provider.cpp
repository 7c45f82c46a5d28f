/*
 * Turns the peer of a unix-socket connection into a user name. ReadPeerCred asks the kernel for
 * the peer's pid, uid and gid, and LookupUserByUID asks the host's user database for the name
 * behind a uid. socketUserProvider makes no socket call itself: it uses the credentials already
 * stored in the connection, so they must be filled in before the lookup. NewUserProvider picks one
 * provider per process and hands out shared pointers to it.
 */
#include "users/provider.h"

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "instr/log/log.h"

// The mock provider identifies every unix caller as the administrator: it is for local UI
// development only and must never reach a release build.
#if defined(VQ_MOCK_USER_PROVIDER) && defined(NDEBUG)
#error "the mock user provider is refused in release builds"
#endif

namespace vq::users {

namespace log = instr::log;
using core::Error;
using core::Fail;

namespace {

constexpr const char* kMockSwitch =
#ifdef VQ_MOCK_USER_PROVIDER
    VQ_MOCK_USER_PROVIDER;
#else
    "";
#endif

}  // namespace

core::Result<PeerCred> ReadPeerCred(int fd) {
    ucred cr{};
    socklen_t len = sizeof cr;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0) {
        return Fail(core::Wrap(Error::FromErrno(errno), "error getting PEERCRED", " - "));
    }
    return PeerCred{cr.pid, cr.uid, cr.gid};
}

core::Result<std::string> LookupUserByUID(uid_t uid) {
    std::string uidText = std::to_string(uid);
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no size, so the buffer then starts at 1024 bytes.
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
    for (;;) {
        passwd pw{};
        passwd* found = nullptr;
        int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
        // ERANGE means the entry did not fit. Doubling stops at 1 MiB: 1024 bytes can grow ten
        // times, to 1048576, and a further ERANGE is returned as the error.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // pw_name points into buf, so the name must be copied before buf is destroyed.
        if (rc == 0 && found) return std::string(found->pw_name);
        // getpwuid_r returns its error code; 0 without an entry means the uid is unknown.
        Error cause = rc == 0 ? Error::New("user: unknown userid " + uidText) : Error::FromErrno(rc);
        return Fail(core::Wrapf(cause, "failed to get user by uid {}", uidText));
    }
}

core::Result<std::string> socketUserProvider::LookupUser(const UnixConn* conn) const {
    if (!conn) return Fail(ErrWrongConnectionType);
    if (conn->fd < 0) {
        return Fail(core::Wrap(Error::FromErrno(EBADF), "error getting File descriptor", " - "));
    }
    if (!conn->cred) return Fail(conn->cred.error());
    return LookupUserByUID(conn->cred->uid);
}

core::Result<std::string> mockUserProvider::LookupUser(const UnixConn*) const {
    log::Instance().With({log::String("component", "mockUserProvider")}).Debug("define as root user");
    return std::string("root");
}

std::shared_ptr<UserProvider> NewUserProvider() {
    static std::once_flag once;
    static std::shared_ptr<UserProvider>* chosen = nullptr;
    std::call_once(once, [] {
        if (std::string_view(kMockSwitch) == "yes") {
            log::Instance().Debug("initializing mock user provider");
            chosen = new std::shared_ptr<UserProvider>(std::make_shared<mockUserProvider>());
        } else {
            chosen = new std::shared_ptr<UserProvider>(std::make_shared<socketUserProvider>());
        }
    });
    return *chosen;
}

}  // namespace vq::users
