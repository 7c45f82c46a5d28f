// None of the steps logs or reports a token: not the filter's, not a bearer token.
#include "apiserver/steps.h"

#include "core/clock.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "apiserver/middleware.h"
#include "apiserver/route_table.h"
#include "auth/jwt.h"
#include "core/gofmt.h"
#include "helpers/timeutil.h"
#include "instr/sentry/sentry.h"

namespace vq::apiserver {

namespace log = instr::log;
using core::Error;

namespace {

// Needs at least one byte after the first seven: "Bearer abc" gives "abc", while "Bearer " alone
// or a missing header is an error. The token returned is therefore not empty, and an empty
// rspamdToken_ matches no request.
core::Result<std::string> getAuthToken(const Request& r) {
    std::string h = r.header.Get("Authorization");
    // The first 7 bytes are where a scheme such as "Bearer " stands; they are not examined.
    if (h.size() > 7) return h.substr(7);
    return core::Fail(ErrWrongAuthHeaderSize);
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so the answer's timing
// does not tell how many leading bytes were right. The sizes must be compared first, since it
// reads a.size() bytes from both sides.
bool constantTimeEqual(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Puts the process's uptime beside the env file's modification time, so a reader can tell whether
// the file changed after this process started. If stat fails, the report is still made and carries
// that error instead of the time.
Error tokenMismatchReport(const std::string& envFile) {
    std::string msg = fmt::format("uptime={}, rspamd and quarantine token mismatch", core::FormatDuration(helpers::UpTime()));
    struct stat sb {};
    if (::stat(envFile.c_str(), &sb) != 0) {
        Error cause = Error::Sys("stat", envFile, errno);
        return core::Wrapf(cause, "{}: stat failed", msg);
    }
    // Seconds and nanoseconds are added at full precision and then cast to the clock's own
    // duration, which may be coarser than a nanosecond.
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(sb.st_mtim.tv_sec) + std::chrono::nanoseconds(sb.st_mtim.tv_nsec)));
    return Error::New(msg + ": file modified: " + core::GoTimeString(mtime));
}

}  // namespace

std::string LoadJWTSecret(helpers::FileOps& fs, const std::string& path, const log::Logger& logger) {
    auto secret = auth::LoadSecret(fs, path);
    if (secret && !secret->empty()) {
        logger.Info("JWT auth enabled", {log::String("path", path)});
        // Whoever reads the secret can sign an admin's token, and whoever writes it can put in a
        // secret of their own for the next start: say so while the file can be fixed.
        struct stat sb {};
        // The mode check only gives advice: if Stat fails it is skipped, and a file with wide
        // permissions still has its secret used.
        if (fs.Stat(path, &sb) == 0) {
            // The mask drops the file-type bits, so a regular file with mode 0100640 is shown as
            // "0640".
            const std::string mode = fmt::format("{:04o}", sb.st_mode & 07777);
            if (sb.st_mode & (S_IRGRP | S_IROTH))
                logger.Warn("JWT secret file is readable by group or others",
                            {log::String("path", path), log::String("mode", mode)});
            if (sb.st_mode & (S_IWGRP | S_IWOTH))
                logger.Warn("JWT secret file is writable by group or others",
                            {log::String("path", path), log::String("mode", mode)});
        }
        return std::move(*secret);
    }
    // A secret that was loaded and is not empty has returned above, so a success seen here is an
    // empty one.
    if (secret) {
        logger.Info("JWT auth disabled: jwtSecretFile is empty");
    } else if (core::Is(secret.error(), core::ErrNotExist)) {
        // A missing file is an expected state and only logged at info level; other load errors are
        // warned about and reported, since bearer tokens then stay off although a file was
        // configured.
        logger.Info("JWT auth disabled: secret file not yet provisioned", {log::String("path", path)});
    } else {
        logger.Warn("JWT auth disabled: failed to load secret", {log::String("path", path), log::Err(secret.error())});
        instr::sentry::Hub::Current()->CaptureException(core::Wrapf(secret.error(), "load JWT secret {}", core::Quote(path)));
    }
    return {};
}

Steps::Steps(std::string rspamdToken, std::string jwtSecret, std::shared_ptr<users::UserProvider> userProvider,
             std::string envFile, std::shared_ptr<const connRegistry> conns, std::shared_ptr<core::Clock> clock)
    : rspamdToken_(std::move(rspamdToken)),
      jwtSecret_(std::move(jwtSecret)),
      userProvider_(std::move(userProvider)),
      envFile_(std::move(envFile)),
      conns_(std::move(conns)),
      clock_(std::move(clock)) {}

Middlewares Steps::Rspamd() const { return Bind(this, &Steps::isRspamd); }
Middlewares Steps::ContentType() const { return Bind(this, &Steps::isValidContentType); }
Middlewares Steps::Identify() const { return Bind(this, &Steps::propagateAccountName); }
Middlewares Steps::Root() const { return Bind(this, &Steps::isRoot); }
Middlewares Steps::Permit() const { return Bind(this, &Steps::isPermit); }

// A header too short to hold a token gets 406 and no report. A token that differs gets 401 and is
// reported with the env file's age, as the two sides may hold different versions of it.
HandlerResult Steps::isRspamd(ResponseWriter&, Request& r) const {
    auto token = getAuthToken(r);
    if (!token) return Refuse(406, token.error());
    if (constantTimeEqual(*token, rspamdToken_)) return Pass();
    requestHub(r)->CaptureException(tokenMismatchReport(envFile_));
    return Refuse(401, ErrUnexpectedToken);
}

// Only POST requests are checked. The match is on the whole header, so a type followed by
// parameters is refused.
HandlerResult Steps::isValidContentType(ResponseWriter&, Request& r) const {
    if (r.method != "POST") return Pass();
    std::string ct = r.header.Get("Content-Type");
    if (ct == "application/octet-stream") return Pass();
    return Refuse(400, Error::New(fmt::format("wrong Content-type '{}'", ct)));
}

// Has three outcomes: not handled, when bearer tokens are off or the header has another form;
// handled with a 401; or handled with the identity headers set. A bearer token that fails
// validation is final and does not fall back to the unix peer lookup.
JWTAuthResult Steps::tryJWTAuth(Request& r) const {
    std::string h = r.header.Get("Authorization");
    // rfind with position 0 can match only at the start, so this asks whether the header begins
    // with "Bearer ".
    if (jwtSecret_.empty() || h.rfind("Bearer ", 0) != 0) return {};
    auto claims = auth::ValidateBearer(h, jwtSecret_, *clock_);
    if (!claims) {
        // Both stay reachable for matching: the fixed value and the validation's cause.
        Error err = Error::WithCause(ErrJWTAuthFailed, claims.error());
        requestHub(r)->CaptureException(err);
        return {true, 401, err};
    }
    std::string user;
    // The admin role decides the name whatever the subject says: Sub "alice" with Role "admin"
    // becomes "root", which isPermit accepts for any account. Without that role, a subject of
    // "root" is refused below, because the guards would take the name alone as full rights.
    if (claims->Role == "admin") {
        user = "root";
    } else if (claims->Sub == "root") {
        Error err = Error::WithCause(ErrJWTAuthFailed,
                                     Error::New("non-admin JWT cannot impersonate " + core::Quote("root")));
        requestHub(r)->CaptureException(err);
        return {true, 401, err};
    } else {
        user = claims->Sub;
    }
    // These request headers are how the identity reaches isRoot and isPermit. They can be relied
    // on only because propagateAccountName deletes the client's own copies before calling this.
    r.header.Set(kUserUIDHeader, user);
    r.header.Set(kRoleHeader, claims->Role);
    r.header.Set(kAuthViaHeader, "jwt");
    return {true, 200, std::nullopt};
}

// Must run before isRoot and isPermit in a route. It clears the identity headers, tries the bearer
// token, and only when that does not apply asks the user provider about the connection behind the
// remote address.
HandlerResult Steps::propagateAccountName(ResponseWriter&, Request& r) const {
    // Whatever the client sent under these names must never count as an identity.
    r.header.Del(kUserUIDHeader);
    r.header.Del(kRoleHeader);
    r.header.Del(kAuthViaHeader);
    if (auto jwt = tryJWTAuth(r); jwt.handled) return {std::nullopt, jwt.status, jwt.err};
    auto conn = conns_->get(r.remoteAddr);
    auto user = userProvider_->LookupUser(conn.get());
    if (!user) {
        requestHub(r)->CaptureException(user.error());
        return Refuse(401, user.error());
    }
    // Only the name is set on this path. Role and origin stay deleted, so a unix peer passes
    // isRoot only when its name is "root".
    r.header.Set(kUserUIDHeader, *user);
    return Pass();
}

HandlerResult Steps::isRoot(ResponseWriter&, Request& r) const {
    std::string user = r.header.Get(kUserUIDHeader);
    // The role counts only together with the "jwt" mark, both of which tryJWTAuth sets after
    // validating a token.
    if (user == "root" || (r.header.Get(kRoleHeader) == "admin" && r.header.Get(kAuthViaHeader) == "jwt")) return Pass();
    return Refuse(403, Error::New(fmt::format("{} is not a root user: {}", user, StatusText(403))));
}

// Compares the account in the path with the name that propagateAccountName stored. The role is not
// consulted: an admin token passes because its name has become "root".
HandlerResult Steps::isPermit(ResponseWriter&, Request& r) const {
    std::string account = r.URLParam("accountName");
    std::string user = r.header.Get(kUserUIDHeader);
    if (user == "root" || user == account) return Pass();
    return Refuse(403, Error::New(fmt::format("accountName and userName are not equal: '{}', '{}'", account, user)));
}

}  // namespace vq::apiserver
