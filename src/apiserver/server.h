// The API server: one HTTP server that serves the whole route table on a unix stream socket and
// on a TCP address at once. Unix callers may be identified by their peer credentials, TCP callers
// only by a bearer token. Built once by NewAPIHTTPServer, run once by Run; every request runs on
// its connection's thread, and the route groups only read what they got at construction.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <sys/types.h>

#include <boost/json/value.hpp>

#include "apiserver/activity_routes.h"
#include "apiserver/chain.h"
#include "apiserver/conns.h"
#include "apiserver/email_routes.h"
#include "apiserver/http.h"
#include "apiserver/http/server.h"
#include "apiserver/route_table.h"
#include "apiserver/router.h"
#include "apiserver/settings_routes.h"
#include "apiserver/small_routes.h"
#include "apiserver/steps.h"
#include "apiserver/system_routes.h"
#include "apiserver/tessarin_routes.h"
#include "config/config.h"
#include "core/clock.h"
#include "controllers/email_controller.h"
#include "helpers/fs.h"
#include "helpers/unix_socket.h"
#include "core/context.h"
#include "core/result.h"
#include "instr/log/log.h"
#include "models/accounts.h"
#include "models/repo/email/repo.h"
#include "users/provider.h"
#include "users/unixusers.h"

namespace vq::apiserver {

// How long the stop waits for requests in progress.
inline constexpr std::chrono::seconds kShutdownDrain{10};
// The connection limits where the server section leaves them unset.
inline constexpr std::chrono::seconds kDefaultHeaderTimeout{30};
inline constexpr std::chrono::seconds kDefaultIdleTimeout{60};
inline constexpr std::chrono::seconds kDefaultBodyTimeout{60};
inline constexpr size_t kDefaultMaxConnsPerPeer = 256;
inline constexpr size_t kDefaultReservedDescriptors = 64;

// The settings of the server section and the runtime switches that shape the router.
struct ServerSettings {
    // The API version segment of the base path; TCP "host:port" (empty: every interface, port
    // 80); the unix socket's path; the mail filter's shared token (never logged); the bearer
    // tokens' secret file (empty: bearer tokens off).
    config::ServerConfig Server;
    config::RuntimeConfig Runtime;  // the profiling routes and the router cache
};

// Collaborators. Those marked required must be set; the rest have a production default or
// turn their routes off.
struct ServerDeps {
    // Every time the HTTP server reads or waits on, and the requests' timing. Required.
    std::shared_ptr<core::Clock> clock;
    // The product record of the version route ("version", "components"); an empty object when unset.
    std::function<boost::json::value()> productVersion;
    // Names the unix user behind a unix-socket request. Required.
    std::shared_ptr<users::UserProvider> userProvider;
    // The host files of the user list.
    users::UserFiles userFiles;
    // The telemetry's call counter; samples are dropped when empty.
    CallSampleSink callSamples;
    // The file whose modification time a token-mismatch report carries.
    std::string envFile = kQuarantineEnvFile;
    // The store behind the e-mail routes; those routes answer 501 without a controller.
    std::shared_ptr<controllers::EmailController> emailController;
    // The index the search and read routes use; they answer 501 without it, as without a controller.
    std::shared_ptr<models::repo::email::Repo> emailRepo;
    // rspamd's controller behind the filter-switch routes; they answer 501 without it.
    std::shared_ptr<rspamd::Client> rspamdClient;
    // The daily incoming totals behind the incoming-statistics routes; they answer 501 without them.
    DailyStatsReader dailyStats;
    // The incoming-filtration config behind the is-enabled route; it answers 501 without it.
    std::shared_ptr<models::incoming::ConfigManager> incomingConfig;
    // The account settings behind the account routes; those routes answer 501 without them.
    std::shared_ptr<const models::Accounts> accounts;
    // The account-defaults cache behind the defaults routes, asked at each request (so that it
    // loads at its first use). Required.
    std::function<models::WTCAccountDefaultSettings&()> accountDefaults;
    // The file operations the server makes its socket directory and the profiling routes read
    // with. Required.
    std::shared_ptr<helpers::FileOps> fileOps;
    // The activity monitor's facade behind the sender-object limit and white-list routes; they
    // answer 501 without it.
    std::shared_ptr<activitymonitor::API> activityAPI;
    // The activity monitor's state behind the statistics and server-defaults routes. Required.
    std::shared_ptr<const models::am::Env> activityEnv;
    // Who owns a loopback TCP client's socket, for the per-peer connection limit; the kernel's
    // when empty.
    std::shared_ptr<http::SocketOwners> socketOwners;
    // Connects to a socket found at the socket path, to tell a running server's from one left
    // behind; the system's when empty.
    std::shared_ptr<helpers::UnixDialer> socketDialer;
};

// The failure of a start whose unix socket a running server answers on.
inline const core::Error ErrSocketInUse = core::Error::Fixed("a running service answers on the unix socket");

// Whether a server of these settings could take both its addresses now, touching neither: fails
// with ErrSocketInUse when a server answers on the socket path (a socket that refuses the
// connection was left behind, and does not count), when that cannot be told, or when the TCP
// address cannot be bound. The service asks before its start-up touches anything that a running
// instance on the same configuration uses.
core::Status CheckAddressesFree(const config::ServerConfig& server, helpers::FileOps& fs, helpers::UnixDialer& dialer);

// The route groups of this build, as the router points at them; each must outlive the router.
struct RouteGroups {
    const Steps& steps;
    const EmailRoutes& emails;
    const SettingsRoutes& settings;
    const SystemRoutes& system;
    const SmallRoutes& small;
    const ActivityRoutes& activity;
    const TessarinRoutes& tessarin;
};

class APIHTTPServer : public std::enable_shared_from_this<APIHTTPServer> {
public:
    // Serves until ctx ends or a listener fails, then stops: listeners close at once, requests
    // in progress get up to 10 s, and the socket file is removed. A socket file that a running
    // server answers on is left alone and Run fails with ErrSocketInUse; only one left behind
    // (or another kind of file) is replaced. Ok after a stop through ctx; the failure otherwise
    // (socket directory, socket file, a listener). Runs once.
    core::Status Run(const core::Context& ctx);
    // Removes the socket file if it is still the one that Run bound (the same file, not one
    // that another process has put at the path since); any thread, any number of times.
    core::Status RemoveSocket();
    // The one-time graceful stop; later calls return at once.
    void shutdown();

    // The HTTP server's connection-state callback: a closed or hijacked connection leaves the
    // registry.
    void connStateEvent(const std::string& remoteAddr, http::ConnState state);
    // The unix connections being served, by the remote address their requests carry.
    const connRegistry& conns() const { return *conns_; }

    const Router& router() const { return router_; }
    // The bound TCP address once the listener is up, else empty.
    std::string TCPAddr() const;

private:
    friend core::Result<std::shared_ptr<APIHTTPServer>> NewAPIHTTPServer(ServerSettings, ServerDeps);
    APIHTTPServer() = default;
    void listenerEnded(bool onUnix, const core::Status& s);

    std::string apiVersion_;
    std::string socketAddr_;
    std::string address_;
    std::unique_ptr<http::HTTPServer> srv_;
    std::atomic<bool> isShutdown_{false};
    instr::log::Logger logger_ = instr::log::Instance();
    std::shared_ptr<core::Clock> clock_;
    std::shared_ptr<helpers::FileOps> fileOps_;
    std::shared_ptr<helpers::UnixDialer> socketDialer_;
    std::shared_ptr<connRegistry> conns_ = std::make_shared<connRegistry>();
    // What the router's routes point at.
    std::unique_ptr<const Steps> steps_;
    std::unique_ptr<const EmailRoutes> emails_;
    std::unique_ptr<const SettingsRoutes> settings_;
    std::unique_ptr<const SystemRoutes> system_;
    std::unique_ptr<const SmallRoutes> small_;
    std::unique_ptr<const ActivityRoutes> activity_;
    std::unique_ptr<const TessarinRoutes> tessarin_;
    Router router_;

    std::atomic<bool> ran_{false};
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool listenerFailed_ = false;
    bool drained_ = false;
    std::string tcpAddr_;
    // The socket file that Run bound, until it is removed.
    std::mutex socketMu_;
    std::optional<std::pair<dev_t, ino_t>> boundSocket_;
};

// Builds the server; logs how bearer tokens stand and reports an empty filter token. Fails
// when a required dependency is missing, or with the router's error (building it cannot fail
// today).
core::Result<std::shared_ptr<APIHTTPServer>> NewAPIHTTPServer(ServerSettings settings, ServerDeps deps);

// The router with the global middlewares, the optional profiling routes (reading through
// fileOps) and every route (timed by clock).
core::Result<Router> SetupRouter(const ServerSettings& settings, const RouteGroups& groups, instr::log::Logger logger,
                                 CallSampleSink callSamples, std::shared_ptr<helpers::FileOps> fileOps,
                                 std::shared_ptr<core::Clock> clock);

}  // namespace vq::apiserver
