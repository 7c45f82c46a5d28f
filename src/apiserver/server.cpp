/*
 * Builds the API server, runs its unix and TCP listeners and takes them down again.
 * NewAPIHTTPServer creates the route groups first and then the router that points at them. Run
 * claims the socket path, serves each listener on a thread of its own and sleeps on cv_ until the
 * context ends, a listener fails or a shutdown has begun. Those threads report back through
 * listenerFailed_ and drained_, guarded by mu_, while boundSocket_ has its own lock. The drain
 * must be over before Run joins the threads and removes the socket file.
 */
#include "apiserver/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "apiserver/conns.h"
#include "core/gofmt.h"
#include "helpers/fs.h"
#include "instr/sentry/sentry.h"

namespace vq::apiserver {

namespace log = instr::log;
namespace sentry = instr::sentry;
using core::Error;
using core::Fail;

namespace {

// How long a socket found at the path may keep a connect waiting (a full queue) before it counts
// as a running server's.
constexpr std::chrono::seconds kSocketProbeWait{1};

// What is at the path now, to remove only the socket this server made.
std::optional<std::pair<dev_t, ino_t>> identity(helpers::FileOps& fs, const std::string& path) {
    struct stat sb {};
    // The device and inode pair tells this file from another one put at the same path later.
    if (fs.Lstat(path, &sb) != 0) return std::nullopt;
    return std::make_pair(sb.st_dev, sb.st_ino);
}

// Decides what Run does with the path: bind at once when Free, delete first when LeftBehind, give
// up when InUse.
enum class SocketPath { Free, LeftBehind, InUse };

// A socket that takes a connection, or keeps it waiting in a full queue, is a running server's;
// one that refuses it was left behind, as is any other kind of file. Whatever else a connect
// says (a permission refused) does not tell, and fails.
core::Result<SocketPath> probeSocketPath(helpers::FileOps& fs, helpers::UnixDialer& dialer, const std::string& path) {
    struct stat sb {};
    if (int rc = fs.Lstat(path, &sb); rc != 0) {
        // ENOTDIR means that a parent in the path is not a directory, so no socket can be there
        // either.
        if (rc == ENOENT || rc == ENOTDIR) return SocketPath::Free;
        return Fail(Error::Sys("lstat", path, rc));
    }
    if (!S_ISSOCK(sb.st_mode)) return SocketPath::LeftBehind;
    auto conn = dialer.Dial(path, core::SteadyClock::now() + kSocketProbeWait);
    // A connect still waiting after one second counts the same as one that succeeded: something
    // holds the socket open.
    if (conn || core::Is(conn.error(), core::ErrDeadlineExceeded)) return SocketPath::InUse;
    switch (conn.error().Errno()) {
        case ECONNREFUSED: return SocketPath::LeftBehind;
        // The file can vanish between the Lstat and the connect, for example when its server stops
        // just then.
        case ENOENT: return SocketPath::Free;
    }
    return Fail(Wrapf(conn.error(), "cannot tell whether a running service answers on the unix socket {}", path));
}

// Adds the path to the text while wrapping ErrSocketInUse, so that callers can still test for that
// error.
Error socketInUse(const std::string& path) {
    return Error::WrapText(ErrSocketInUse, fmt::format("{} {}", ErrSocketInUse.Message(), path));
}

}  // namespace

// The answer holds only for the moment of the call, which is why Run probes the socket path again.
// A socket left behind passes here and stays in place; an empty socket path skips the probe.
core::Status CheckAddressesFree(const config::ServerConfig& server, helpers::FileOps& fs, helpers::UnixDialer& dialer) {
    if (!server.SocketAddress.empty()) {
        auto at = VQ_TRY(probeSocketPath(fs, dialer, server.SocketAddress));
        if (at == SocketPath::InUse) return Fail(socketInUse(server.SocketAddress));
    }
    // Bound and closed again at once: no connection can have reached it.
    if (auto t = http::ListenTCP(server.Address); !t) return Fail(t.error());
    return core::Ok();
}

core::Result<std::shared_ptr<APIHTTPServer>> NewAPIHTTPServer(ServerSettings settings, ServerDeps deps) {
    if (settings.Server.RspamdToken.empty())
        sentry::Hub::Current()->CaptureException(Error::New("rspamd token is empty, continue running to provide UI API"));

    // All required collaborators are checked before anything is built, because the code below uses
    // them without asking again.
    if (!deps.clock) return Fail("the API server needs a clock");
    if (!deps.fileOps) return Fail("the API server needs file operations");
    if (!deps.accountDefaults) return Fail("the API server needs the account defaults");
    if (!deps.activityEnv) return Fail("the API server needs the activity monitor's state");
    if (!deps.userProvider) return Fail("the API server needs a user provider");
    // The constructor is private, so std::make_shared could not call it; this function is a
    // friend. The object must be owned by a shared_ptr before the weak pointer below is taken.
    std::shared_ptr<APIHTTPServer> s(new APIHTTPServer());
    s->clock_ = deps.clock;
    s->fileOps_ = deps.fileOps;
    s->socketDialer_ = deps.socketDialer ? deps.socketDialer : helpers::SystemUnixDialer();
    s->logger_ = log::Instance().With({log::String("component", "APIHTTPServer")});

    std::string jwtSecret = LoadJWTSecret(*deps.fileOps, settings.Server.JWTSecretFile, s->logger_);
    // Steps gets the same connection registry that the unix listener and the connection-state
    // callback use.
    s->steps_ = std::make_unique<Steps>(settings.Server.RspamdToken, std::move(jwtSecret), deps.userProvider,
                                        deps.envFile, s->conns_, deps.clock);
    s->emails_ = std::make_unique<EmailRoutes>(deps.emailController, deps.emailRepo, s->logger_);
    s->settings_ = std::make_unique<SettingsRoutes>(deps.accounts, deps.accountDefaults, s->logger_);
    s->system_ = std::make_unique<SystemRoutes>(deps.productVersion, deps.userFiles, deps.fileOps);
    s->small_ = std::make_unique<SmallRoutes>(deps.rspamdClient, deps.dailyStats, deps.incomingConfig, s->logger_);
    s->activity_ = std::make_unique<ActivityRoutes>(deps.activityEnv, deps.activityAPI, s->logger_);
    s->apiVersion_ = settings.Server.APIVersion;
    s->socketAddr_ = settings.Server.SocketAddress;
    s->address_ = settings.Server.Address;

    // The server owns srv_, and srv_ keeps these callbacks. A shared pointer in them would form a
    // cycle and the server would never be freed.
    std::weak_ptr<APIHTTPServer> weak = s;
    http::HTTPServerOptions opts;
    opts.handler = [weak](ResponseWriter& w, Request& r) {
        if (auto self = weak.lock()) self->router_.ServeHTTP(w, r);
        else w.WriteHeader(503);
    };
    // Zero or negative takes the default. Positive values round up to whole milliseconds: 1500
    // microseconds become 2 ms, and 1 ns becomes 1 ms. Rounding down would give 0, which the
    // connection code treats as no limit.
    auto orDefault = [](std::chrono::nanoseconds set, std::chrono::milliseconds def) {
        return set.count() > 0 ? std::max(std::chrono::ceil<std::chrono::milliseconds>(set), std::chrono::milliseconds(1))
                               : def;
    };
    opts.headerTimeout = orDefault(settings.Server.HeaderTimeout, kDefaultHeaderTimeout);
    opts.idleTimeout = orDefault(settings.Server.IdleTimeout, kDefaultIdleTimeout);
    opts.bodyTimeout = orDefault(settings.Server.BodyTimeout, kDefaultBodyTimeout);
    // The sign is tested before the cast, since a negative number would turn into a huge size_t
    // and lift the limit.
    opts.maxConnsPerPeer = settings.Server.MaxConnectionsPerPeer > 0
                               ? static_cast<size_t>(settings.Server.MaxConnectionsPerPeer)
                               : kDefaultMaxConnsPerPeer;
    opts.reservedDescriptors = settings.Server.ReservedDescriptors > 0
                                   ? static_cast<size_t>(settings.Server.ReservedDescriptors)
                                   : kDefaultReservedDescriptors;
    opts.clock = deps.clock;
    opts.socketOwners = deps.socketOwners;
    // The registry is held by a shared pointer of its own, so a connection that closes after the
    // server object is gone can still be taken off it.
    opts.connState = [weak, conns = s->conns_](const std::string& remoteAddr, http::ConnState st) {
        if (auto self = weak.lock()) self->connStateEvent(remoteAddr, st);
        else if (st == http::ConnState::Closed || st == http::ConnState::Hijacked) conns->del(remoteAddr);
    };
    s->srv_ = std::make_unique<http::HTTPServer>(std::move(opts));

    s->tessarin_ = std::make_unique<TessarinRoutes>(deps.activityAPI, s->logger_);
    // The braces fill RouteGroups in the order of its fields. The references stay valid because
    // the server holds each group by unique_ptr, and router_, declared after them, is destroyed
    // before them.
    s->router_ = VQ_TRY(SetupRouter(settings,
                                    {*s->steps_, *s->emails_, *s->settings_, *s->system_, *s->small_,
                                     *s->activity_, *s->tessarin_},
                                    s->logger_, deps.callSamples, s->fileOps_, s->clock_));
    return s;
}

// The New, Active and Idle states change nothing here.
void APIHTTPServer::connStateEvent(const std::string& remoteAddr, http::ConnState state) {
    if (state == http::ConnState::Hijacked || state == http::ConnState::Closed) conns_->del(remoteAddr);
}

core::Status APIHTTPServer::RemoveSocket() {
    std::lock_guard lk(socketMu_);
    // boundSocket_ is empty before Run has bound and after a removal, so repeated calls end here.
    // They also end here when the file at the path is no longer the recorded one.
    if (!boundSocket_ || identity(*fileOps_, socketAddr_) != boundSocket_) return core::Ok();
    boundSocket_.reset();
    // ENOENT counts as success: the file is already gone.
    if (int rc = fileOps_->Unlink(socketAddr_); rc != 0 && rc != ENOENT)
        return Fail(Error::Sys("remove", socketAddr_, rc));
    return core::Ok();
}

std::string APIHTTPServer::TCPAddr() const {
    // Returns a copy made under the lock, since Run sets the address on its own thread.
    std::lock_guard lk(mu_);
    return tcpAddr_;
}

void APIHTTPServer::shutdown() {
    // The exchange lets one caller through. The flag is up before the listeners close, so
    // listenerEnded can tell a stop from a failure.
    if (isShutdown_.exchange(true)) return;
    auto st = srv_->Shutdown(clock_->Steady() + kShutdownDrain);
    if (st) log::Instance().Info("server has been shutdown");
    else log::Instance().Info("server has been shutdown", {log::Err(st.error())});
    // The lock is taken only after the drain; held through it, it would keep the listener threads
    // from recording their ends. drained_ is set even when the drain failed, or Run would wait
    // forever.
    std::lock_guard lk(mu_);
    drained_ = true;
    cv_.notify_all();
}

void APIHTTPServer::listenerEnded(bool onUnix, const core::Status& s) {
    auto lg = logger_.With({log::String("method", "Run")});
    // Outside a stop, any end of a listener is a failure, even one with an Ok status.
    if (isShutdown_) {
        lg.Warn(onUnix ? "unix listener stopped" : "tcp listener stopped");
        return;
    }
    sentry::LogErrorAndCaptureException(lg, onUnix ? "failed to start unix listener" : "failed to start tcp listener",
                                        s ? std::optional<Error>() : std::optional<Error>(s.error()));
    std::lock_guard lk(mu_);
    listenerFailed_ = true;
    cv_.notify_all();
}

core::Status APIHTTPServer::Run(const core::Context& ctx) {
    if (ran_.exchange(true)) return Fail("the API server runs only once");
    auto lg = logger_.With({log::String("method", "Run"), log::String("socketAddress", socketAddr_),
                            log::String("tcpPort", address_)});
    lg.Info("starting server", {log::String("apiVersion", apiVersion_)});

    // For "/run/app/api.sock" this is "/run/app".
    std::string dir = std::filesystem::path(socketAddr_).parent_path().string();
    // The file-creation mask applies to the socket directory, as it always has.
    if (auto s = helpers::MkdirAll(*fileOps_, dir, 0770, nullptr, helpers::DirModes::Umasked); !s) {
        sentry::LogErrorAndCaptureException(lg, "error creating socket directory", s.error());
        // With the flag set, a later shutdown() returns at once instead of stopping a server that
        // never served. The other early returns below do the same.
        isShutdown_ = true;
        return Fail(s.error());
    }
    // A running server's socket is never taken over: removing it would cut that server off its
    // callers, whatever this start does next.
    auto at = probeSocketPath(*fileOps_, *socketDialer_, socketAddr_);
    if (at && *at == SocketPath::InUse) at = Fail(socketInUse(socketAddr_));
    if (!at) {
        sentry::LogErrorAndCaptureException(lg, "socket file in use, leaving it", at.error());
        isShutdown_ = true;
        return Fail(at.error());
    }
    if (*at == SocketPath::LeftBehind) {
        lg.Warn("socket file already exist, removing it");
        // The old file has to go first, since a unix bind fails on an existing path. remove() also
        // takes an empty directory, but fails on one with entries, and then the start fails.
        if (::remove(socketAddr_.c_str()) != 0) {
            Error e = Error::Sys("remove", socketAddr_, errno);
            sentry::LogErrorAndCaptureException(lg, "error removing previous socket file", e);
            isShutdown_ = true;
            return Fail(e);
        }
    }
    auto unixL = http::ListenUnix(socketAddr_, 0777);
    if (!unixL) {
        sentry::LogErrorAndCaptureException(lg, "failed to create unix listener", unixL.error());
        isShutdown_ = true;
        return Fail(unixL.error());
    }
    {
        std::lock_guard lk(socketMu_);
        // Recorded right after the bind, so that RemoveSocket can later recognise this very file.
        boundSocket_ = identity(*fileOps_, socketAddr_);
    }
    connSaveListener unixListener(std::move(*unixL), conns_);

    // Both listeners' ends, and the service's, come here; the stop itself runs on this thread.
    uint64_t onDone = ctx.OnDone([this] {
        // The context ends without mu_ held. Taking the lock before notifying keeps the wake-up
        // from falling between the waiter's check and its sleep, where it would be lost.
        std::lock_guard lk(mu_);
        cv_.notify_all();
    });

    std::optional<core::Status> unixEnd, tcpEnd;
    // The thread uses this function's locals by reference, so from here on every path must reach
    // the join below.
    std::thread unixTask([&] {
        auto s = srv_->Serve(unixListener);
        // Called before the lock is taken, because listenerEnded locks mu_ itself and the mutex is
        // not recursive.
        listenerEnded(true, s);
        std::lock_guard lk(mu_);
        unixEnd = s;
        cv_.notify_all();
    });

    // Declared outside the branch so that the listener outlives the thread serving it.
    std::unique_ptr<http::Listener> tcpListener;
    std::thread tcpTask;
    if (auto t = http::ListenTCP(address_); !t) {
        // The unix thread is already running, so a failed TCP bind does not return here. It is
        // recorded as a listener failure, and the wait below then ends at once and leads through
        // the normal stop.
        listenerEnded(false, Fail(t.error()));
        tcpEnd = Fail(t.error());
    } else {
        tcpListener = std::move(*t);
        std::string bound = tcpListener->Addr();
        if (!http::IsLoopbackAddr(bound))
            lg.Warn("tcp listener is not on loopback: the API is reachable from the network",
                    {log::String("address", bound)});
        {
            std::lock_guard lk(mu_);
            tcpAddr_ = bound;
        }
        tcpTask = std::thread([&] {
            auto s = srv_->Serve(*tcpListener);
            listenerEnded(false, s);
            std::lock_guard lk(mu_);
            tcpEnd = s;
            cv_.notify_all();
        });
    }

    {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return ctx.Done() || listenerFailed_ || isShutdown_; });
    }
    ctx.RemoveOnDone(onDone);
    shutdown();
    {
        std::unique_lock lk(mu_);
        // If another thread called shutdown() first, the call above returned at once while that
        // drain may still be going on. This wait covers that case.
        cv_.wait(lk, [&] { return drained_; });
    }
    // After the joins nothing else writes unixEnd or tcpEnd, so they are read below without the
    // lock.
    unixTask.join();
    if (tcpTask.joinable()) tcpTask.join();
    (void)RemoveSocket();

    bool failed;
    {
        std::lock_guard lk(mu_);
        failed = listenerFailed_;
    }
    if (!failed) return core::Ok();
    // The TCP error is preferred over the unix one. With the TCP port taken, for instance, tcpEnd
    // holds the bind error and Run returns it; an end with ErrServerClosed is passed over as not
    // being the cause.
    if (tcpEnd && !*tcpEnd && !core::Is(tcpEnd->error(), http::ErrServerClosed)) return Fail(tcpEnd->error());
    if (unixEnd && !*unixEnd && !core::Is(unixEnd->error(), http::ErrServerClosed)) return Fail(unixEnd->error());
    // Reached when a listener failed but neither end holds a usable error, such as a Serve that
    // returned Ok without a stop.
    return Fail("API server listener failed");
}

}  // namespace vq::apiserver
