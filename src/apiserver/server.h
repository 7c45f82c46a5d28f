// The API server: one HTTP server that serves the whole route table on a unix stream socket and
// on a TCP address at once. Unix callers may be identified by their peer credentials, TCP callers
// only by a bearer token. Built once by NewAPIHTTPServer, run once by Run; every request runs on
// its connection's thread, and the route steps only read the fields set at construction.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/json/value.hpp>

#include "apiserver/chain.h"
#include "apiserver/http.h"
#include "apiserver/http_server.h"
#include "apiserver/router.h"
#include "controllers/email_controller.h"
#include "models/repo/email/repo.h"
#include "core/context.h"
#include "core/result.h"
#include "instr/log/log.h"
#include "users/provider.h"
#include "users/unixusers.h"

namespace vq::apiserver {

inline const core::Error ErrWrongAuthHeaderSize = core::Error::Fixed("wrong auth header size");
inline const core::Error ErrUnexpectedToken = core::Error::Fixed("unexpected token");
inline const core::Error ErrJWTAuthFailed = core::Error::Fixed("JWT auth failed");

// The suite's env file whose modification time explains a token mismatch.
inline constexpr const char* kQuarantineEnvFile = "/etc/velskmail/quarantine.env";
// How long the stop waits for requests in progress.
inline constexpr std::chrono::seconds kShutdownDrain{10};

// The settings of the server section and the runtime switches that shape the router.
struct ServerSettings {
    std::string apiVersion;     // the API version segment of the base path
    std::string address;        // TCP "host:port"; empty: every interface, port 80
    std::string socketAddress;  // path of the unix socket
    std::string rspamdToken;    // the mail filter's shared token; never logged
    std::string jwtSecretFile;  // empty: bearer tokens off
    bool useHttpPprof = false;
    bool useRouterCache = false;
};

// Collaborators; every one has a production default.
struct ServerDeps {
    // The product record of the version route ("version", "components"); an empty object when unset.
    std::function<boost::json::value()> productVersion;
    // NewUserProvider() when empty.
    std::shared_ptr<users::UserProvider> userProvider;
    // The host files of the user list.
    users::UserFiles userFiles;
    // The telemetry's call counter; samples are dropped when empty.
    CallSampleSink callSamples;
    // The file whose modification time a token-mismatch report carries.
    std::string envFile = kQuarantineEnvFile;
    // The store behind the e-mail routes; those routes answer 501 without a controller.
    std::shared_ptr<controllers::EmailController> emailController;
    // The index the search routes read; NewRepo on the configured storage root when empty.
    std::shared_ptr<models::repo::email::Repo> emailRepo;
};

// Result of the bearer-token sub-step; status and err mean something only when handled.
struct JWTAuthResult {
    bool handled = false;
    int status = 0;
    std::optional<core::Error> err;
};

class APIHTTPServer : public std::enable_shared_from_this<APIHTTPServer> {
public:
    // Serves until ctx ends or a listener fails, then stops: listeners close at once, requests
    // in progress get up to 10 s, and the socket file is removed. Ok after a stop through ctx;
    // the failure otherwise (socket directory, socket file, a listener). Runs once.
    core::Status Run(const core::Context& ctx);
    // The one-time graceful stop; later calls return at once.
    void shutdown();

    // The HTTP server's connection-state callback: a closed or hijacked connection leaves the
    // registry.
    void connStateEvent(const std::string& remoteAddr, ConnState state);

    // Route steps, in the Middlewares shape.
    HandlerResult isRspamd(ResponseWriter& w, Request& r);
    HandlerResult isValidContentType(ResponseWriter& w, Request& r);
    HandlerResult propagateAccountName(ResponseWriter& w, Request& r);
    HandlerResult isRoot(ResponseWriter& w, Request& r);
    HandlerResult isPermit(ResponseWriter& w, Request& r);
    JWTAuthResult tryJWTAuth(Request& r);

    // Handlers of this build.
    HandlerResult getVelskMailVersion(ResponseWriter& w, Request& r);
    HandlerResult getUnixUsers(ResponseWriter& w, Request& r);
    HandlerResult saveEmail(ResponseWriter& w, Request& r);
    HandlerResult searchAccountEmails(ResponseWriter& w, Request& r);
    HandlerResult getEmail(ResponseWriter& w, Request& r);
    HandlerResult operationWithEmail(ResponseWriter& w, Request& r);

    const Router& router() const { return router_; }
    // The bound TCP address once the listener is up, else empty.
    std::string TCPAddr() const;
    const instr::log::Logger& logger() const { return logger_; }
    const std::string& apiVersion() const { return apiVersion_; }
    const CallSampleSink& callSamples() const { return deps_.callSamples; }

private:
    friend core::Result<std::shared_ptr<APIHTTPServer>> NewAPIHTTPServer(ServerSettings, ServerDeps);
    friend core::Result<Router> SetupRouter(APIHTTPServer& s);
    APIHTTPServer() = default;
    void listenerEnded(bool onUnix, const core::Status& s);

    std::string apiVersion_;
    std::string socketAddr_;
    std::string address_;
    std::unique_ptr<HTTPServer> srv_;
    std::string rspamdToken_;
    std::string jwtSecret_;
    std::shared_ptr<users::UserProvider> userProvider_;
    std::atomic<bool> isShutdown_{false};
    instr::log::Logger logger_ = instr::log::Instance();
    ServerSettings settings_;
    ServerDeps deps_;
    Router router_;

    std::atomic<bool> ran_{false};
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool listenerFailed_ = false;
    bool drained_ = false;
    std::string tcpAddr_;
};

// Builds the server; logs how bearer tokens stand and reports an empty filter token. The
// error is the router's (building it cannot fail today).
core::Result<std::shared_ptr<APIHTTPServer>> NewAPIHTTPServer(ServerSettings settings, ServerDeps deps = {});

// The router with the global middlewares, the optional profiling routes and every route.
core::Result<Router> SetupRouter(APIHTTPServer& s);

// "/quarantine/api/" joined with the version, cleaned.
std::string BasePath(const std::string& apiVersion);

// The health answer, {"Status": "ok"}, for anyone, without touching storage.
HandlerResult healthHandler(ResponseWriter& w, Request& r);

// Adds the profiling routes at the root.
void setupHttpPprofEndpoints(Router& r);

}  // namespace vq::apiserver
