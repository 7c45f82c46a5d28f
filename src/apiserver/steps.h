// The route steps that the route groups share: the mail filter's token and upload type, the
// identification of a caller (bearer token or unix peer) and the root and account guards.
// Built once, then only read: every step may run on any number of request threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "apiserver/chain.h"
#include "apiserver/conns.h"
#include "apiserver/http.h"
#include "core/clock.h"
#include "core/error.h"
#include "helpers/fs.h"
#include "instr/log/log.h"
#include "users/provider.h"

namespace vq::apiserver {

inline const core::Error ErrWrongAuthHeaderSize = core::Error::Fixed("wrong auth header size");
inline const core::Error ErrUnexpectedToken = core::Error::Fixed("unexpected token");
inline const core::Error ErrJWTAuthFailed = core::Error::Fixed("JWT auth failed");

// The suite's env file whose modification time explains a token mismatch.
inline constexpr const char* kQuarantineEnvFile = "/etc/velskmail/quarantine.env";

// Result of the bearer-token sub-step; status and err mean something only when handled.
struct JWTAuthResult {
    bool handled = false;
    int status = 0;
    std::optional<core::Error> err;
};

// The bearer-token secret in the file at path, or empty (bearer tokens off) when the path is
// empty, the file is not there yet or it fails to load. Logs which of these holds and reports a
// file that fails to load to the crash reporter. A loaded secret whose file group or others may
// read gives a warning naming the file and its mode.
std::string LoadJWTSecret(helpers::FileOps& fs, const std::string& path, const instr::log::Logger& logger);

class Steps {
public:
    // An empty jwtSecret turns bearer tokens off; envFile is the file whose modification time a
    // token-mismatch report carries; conns holds the unix connections that identification finds
    // behind a request's remote address; clock tells a token's expiry. userProvider, conns and
    // clock must not be empty.
    Steps(std::string rspamdToken, std::string jwtSecret, std::shared_ptr<users::UserProvider> userProvider,
          std::string envFile, std::shared_ptr<const connRegistry> conns, std::shared_ptr<core::Clock> clock);

    // The steps, in the Middlewares shape.
    HandlerResult isRspamd(ResponseWriter& w, Request& r) const;
    HandlerResult isValidContentType(ResponseWriter& w, Request& r) const;
    HandlerResult propagateAccountName(ResponseWriter& w, Request& r) const;
    HandlerResult isRoot(ResponseWriter& w, Request& r) const;
    HandlerResult isPermit(ResponseWriter& w, Request& r) const;
    JWTAuthResult tryJWTAuth(Request& r) const;

    // The same steps as a route lists them. They point at this object, which must outlive the
    // router that holds them.
    Middlewares Rspamd() const;
    Middlewares ContentType() const;
    Middlewares Identify() const;
    Middlewares Root() const;
    Middlewares Permit() const;

private:
    std::string rspamdToken_;
    std::string jwtSecret_;
    std::shared_ptr<users::UserProvider> userProvider_;
    std::string envFile_;
    std::shared_ptr<const connRegistry> conns_;
    std::shared_ptr<core::Clock> clock_;
};

}  // namespace vq::apiserver
