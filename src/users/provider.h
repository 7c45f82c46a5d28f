// Names the unix user behind an accepted unix-socket connection. The provider is chosen once,
// on the first NewUserProvider call; LookupUser keeps no state and may be called from any
// number of connection threads at once.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "core/result.h"

namespace vq::users {

inline const core::Error ErrWrongConnectionType = core::Error::Fixed("wrong connection type");

// What the kernel recorded for the connecting process at connect time (SO_PEERCRED).
struct PeerCred {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// An accepted unix stream connection: its descriptor and its peer credentials, read once at
// accept. The descriptor belongs to the connection's owner and is never closed here.
struct UnixConn {
    int fd = -1;
    core::Result<PeerCred> cred = core::Fail("peer credentials not read");
};

// Reads SO_PEERCRED of a unix stream socket; errors read "error getting PEERCRED - <cause>".
core::Result<PeerCred> ReadPeerCred(int fd);

class UserProvider {
public:
    virtual ~UserProvider() = default;
    // The user name of the connection's peer. A null connection (a TCP request, or none)
    // fails with ErrWrongConnectionType.
    virtual core::Result<std::string> LookupUser(const UnixConn* conn) const = 0;
};

// Resolves the peer's uid through the host's user database (every configured source).
class socketUserProvider final : public UserProvider {
public:
    core::Result<std::string> LookupUser(const UnixConn* conn) const override;
};

// Answers "root" for anything. Exists only in builds configured with the mock provider, which
// the build refuses for release builds.
class mockUserProvider final : public UserProvider {
public:
    core::Result<std::string> LookupUser(const UnixConn* conn) const override;
};

// The process-wide provider: socketUserProvider, or mockUserProvider when the build enables it.
std::shared_ptr<UserProvider> NewUserProvider();

// The name of a uid in the host's user database; errors read "failed to get user by uid %s: %w".
core::Result<std::string> LookupUserByUID(uid_t uid);

}  // namespace vq::users
