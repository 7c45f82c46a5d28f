#include "apiserver/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "apiserver/conns.h"
#include "auth/jwt.h"
#include "config/config.h"
#include "core/gofmt.h"
#include "instr/sentry/sentry.h"

namespace vq::apiserver {

namespace log = instr::log;
namespace sentry = instr::sentry;
using core::Error;
using core::Fail;

namespace {

// mkdir -p with the mode for every directory it creates (the file-creation mask applies).
core::Status mkdirAll(const std::string& dir, mode_t mode) {
    if (dir.empty()) return core::Ok();
    struct stat sb {};
    if (::stat(dir.c_str(), &sb) == 0) {
        if (S_ISDIR(sb.st_mode)) return core::Ok();
        return Fail(Error::Sys("mkdir", dir, ENOTDIR));
    }
    std::string parent = std::filesystem::path(dir).parent_path().string();
    if (!parent.empty() && parent != dir) VQ_TRY(mkdirAll(parent, mode));
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Fail(Error::Sys("mkdir", dir, errno));
    return core::Ok();
}

// What is at the path now, to remove only the socket this server made.
std::optional<std::pair<dev_t, ino_t>> identity(const std::string& path) {
    struct stat sb {};
    if (::lstat(path.c_str(), &sb) != 0) return std::nullopt;
    return std::make_pair(sb.st_dev, sb.st_ino);
}

}  // namespace

core::Result<std::shared_ptr<APIHTTPServer>> NewAPIHTTPServer(ServerSettings settings, ServerDeps deps) {
    if (settings.rspamdToken.empty())
        sentry::Hub::Current()->CaptureException(Error::New("rspamd token is empty, continue running to provide UI API"));

    std::shared_ptr<APIHTTPServer> s(new APIHTTPServer());
    s->logger_ = log::Instance().With({log::String("component", "APIHTTPServer")});

    const std::string& path = settings.jwtSecretFile;
    auto secret = auth::LoadSecret(path);
    if (secret && !secret->empty()) {
        s->logger_.Info("JWT auth enabled", {log::String("path", path)});
        s->jwtSecret_ = std::move(*secret);
    } else if (secret) {
        s->logger_.Info("JWT auth disabled: jwtSecretFile is empty");
    } else if (core::Is(secret.error(), core::ErrNotExist)) {
        s->logger_.Info("JWT auth disabled: secret file not yet provisioned", {log::String("path", path)});
    } else {
        s->logger_.Warn("JWT auth disabled: failed to load secret", {log::String("path", path), log::Err(secret.error())});
        sentry::Hub::Current()->CaptureException(Error::WrapText(
            secret.error(), fmt::format("load JWT secret {}: {}", core::Quote(path), secret.error().Message())));
    }

    s->userProvider_ = deps.userProvider ? deps.userProvider : users::NewUserProvider();
    s->apiVersion_ = settings.apiVersion;
    s->socketAddr_ = settings.socketAddress;
    s->address_ = settings.address;
    s->rspamdToken_ = settings.rspamdToken;
    s->settings_ = std::move(settings);
    s->deps_ = std::move(deps);
    if (!s->deps_.emailRepo) s->deps_.emailRepo = models::repo::email::NewRepo(config::Instance().Storage.RootDir);

    std::weak_ptr<APIHTTPServer> weak = s;
    HTTPServerOptions opts;
    opts.handler = [weak](ResponseWriter& w, Request& r) {
        if (auto self = weak.lock()) self->router_.ServeHTTP(w, r);
        else w.WriteHeader(503);
    };
    opts.connState = [weak](const std::string& remoteAddr, ConnState st) {
        if (auto self = weak.lock()) self->connStateEvent(remoteAddr, st);
        else if (st == ConnState::Closed || st == ConnState::Hijacked) conns().del(remoteAddr);
    };
    s->srv_ = std::make_unique<HTTPServer>(std::move(opts));

    s->router_ = VQ_TRY(SetupRouter(*s));
    return s;
}

void APIHTTPServer::connStateEvent(const std::string& remoteAddr, ConnState state) {
    if (state == ConnState::Hijacked || state == ConnState::Closed) conns().del(remoteAddr);
}

std::string APIHTTPServer::TCPAddr() const {
    std::lock_guard lk(mu_);
    return tcpAddr_;
}

void APIHTTPServer::shutdown() {
    if (isShutdown_.exchange(true)) return;
    auto st = srv_->Shutdown(core::SteadyClock::now() + kShutdownDrain);
    if (st) log::Instance().Info("server has been shutdown");
    else log::Instance().Info("server has been shutdown", {log::Err(st.error())});
    std::lock_guard lk(mu_);
    drained_ = true;
    cv_.notify_all();
}

void APIHTTPServer::listenerEnded(bool onUnix, const core::Status& s) {
    auto lg = logger_.With({log::String("method", "Run")});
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

    std::string dir = std::filesystem::path(socketAddr_).parent_path().string();
    if (auto s = mkdirAll(dir, 0770); !s) {
        sentry::LogErrorAndCaptureException(lg, "error creating socket directory", s.error());
        isShutdown_ = true;
        return Fail(s.error());
    }
    if (identity(socketAddr_)) {
        lg.Warn("socket file already exist, removing it");
        if (::remove(socketAddr_.c_str()) != 0) {
            Error e = Error::Sys("remove", socketAddr_, errno);
            sentry::LogErrorAndCaptureException(lg, "error removing previous socket file", e);
            isShutdown_ = true;
            return Fail(e);
        }
    }
    auto unixL = ListenUnix(socketAddr_, 0777);
    if (!unixL) {
        sentry::LogErrorAndCaptureException(lg, "failed to create unix listener", unixL.error());
        isShutdown_ = true;
        return Fail(unixL.error());
    }
    auto ours = identity(socketAddr_);
    auto removeSocket = [&] {
        if (ours && identity(socketAddr_) == ours) ::unlink(socketAddr_.c_str());
    };
    connSaveListener unixListener(std::move(*unixL));

    // Both listeners' ends, and the service's, come here; the stop itself runs on this thread.
    uint64_t onDone = ctx.OnDone([this] {
        std::lock_guard lk(mu_);
        cv_.notify_all();
    });

    std::optional<core::Status> unixEnd, tcpEnd;
    std::thread unixTask([&] {
        auto s = srv_->Serve(unixListener);
        listenerEnded(true, s);
        std::lock_guard lk(mu_);
        unixEnd = s;
        cv_.notify_all();
    });

    std::unique_ptr<Listener> tcpListener;
    std::thread tcpTask;
    if (auto t = ListenTCP(address_); !t) {
        listenerEnded(false, Fail(t.error()));
        tcpEnd = Fail(t.error());
    } else {
        tcpListener = std::move(*t);
        std::string bound = tcpListener->Addr();
        if (!IsLoopbackAddr(bound))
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
        cv_.wait(lk, [&] { return drained_; });
    }
    unixTask.join();
    if (tcpTask.joinable()) tcpTask.join();
    removeSocket();

    bool failed;
    {
        std::lock_guard lk(mu_);
        failed = listenerFailed_;
    }
    if (!failed) return core::Ok();
    if (tcpEnd && !*tcpEnd && !core::Is(tcpEnd->error(), ErrServerClosed)) return Fail(tcpEnd->error());
    if (unixEnd && !*unixEnd && !core::Is(unixEnd->error(), ErrServerClosed)) return Fail(unixEnd->error());
    return Fail("API server listener failed");
}

}  // namespace vq::apiserver
