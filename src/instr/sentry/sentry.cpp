#include "instr/sentry/sentry.h"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>

#include <re2/re2.h>

#include "build_info.h"
#include "core/clock.h"
#include "instr/sentry/dsn.h"
#include "instr/sentry/event.h"
#include "instr/sentry/transport.h"

namespace vq::instr::sentry {

struct Hub::Scope {
    mutable std::mutex mu;
    std::map<std::string, std::string> tags;
    std::vector<std::string> fingerprint;
    std::optional<RequestInfo> request;
};

namespace {

// What Init configured; captured events copy what they need, so a later Init never races
// with an event on its way.
struct Client {
    std::string serverName;
    std::string release;
    std::string environment;
    std::string localIP;
    bool debug = false;
    std::shared_ptr<core::Clock> clock;  // the events' and envelopes' times
    std::unique_ptr<Transport> transport;
};

struct State {
    std::mutex mu;
    std::shared_ptr<Client> client;
    std::function<std::string()> releaseProvider;
};

// Never destroyed: background threads may report while the process ends.
State& state() {
    static auto* s = new State;
    return *s;
}
std::atomic<bool> gEnabled{false};

std::shared_ptr<Client> currentClient() {
    std::lock_guard lk(state().mu);
    return state().client;
}

void setClient(std::shared_ptr<Client> c) {
    std::shared_ptr<Client> old;
    {
        std::lock_guard lk(state().mu);
        old = std::move(state().client);
        state().client = std::move(c);
    }
    // old goes out of scope here, outside the lock: its sender may take a moment to stop.
}

std::vector<ExceptionValue> exceptionChain(const core::Error& err) {
    std::vector<ExceptionValue> chain;
    core::Error cur = err;
    for (int depth = 0; depth < 10; ++depth) {
        chain.push_back({"error", cur.Message()});
        if (cur.IsJoined() || cur.Causes().size() != 1) break;
        core::Error next = cur.Causes().front();
        cur = next;
    }
    return {chain.rbegin(), chain.rend()};
}

std::string demangledCurrentExceptionType() {
    std::type_info* t = abi::__cxa_current_exception_type();
    if (!t) return "panic";
    int status = 0;
    char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
    std::string out = status == 0 && name ? name : t->name();
    std::free(name);
    return out;
}

void capture(const Hub::Scope& scope, Event event, const std::optional<core::Error>& origin) {
    auto client = currentClient();
    if (!client) return;
    {
        std::lock_guard lk(scope.mu);
        event.tags = scope.tags;
        event.fingerprint = scope.fingerprint;
        event.request = scope.request;
    }
    event.eventId = NewEventId();
    event.timestamp = client->clock->Now();
    event.serverName = client->serverName;
    event.release = client->release;
    event.environment = client->environment;
    auto filtered = BeforeSend(std::move(event), origin, client->localIP);
    if (!filtered) {
        DebugLine(client->debug, "event dropped by the before-send filter");
        return;
    }
    if (client->transport->Enqueue(EncodeEnvelope(*filtered, client->clock->Now())))
        DebugLine(client->debug, "event queued", {log::String("event_id", filtered->eventId)});
}

std::string hostName() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

}  // namespace

std::shared_ptr<Hub> Hub::Current() {
    static auto* hub = new std::shared_ptr<Hub>(std::make_shared<Hub>(std::make_shared<Scope>()));
    return *hub;
}

std::shared_ptr<Hub> Hub::Clone() const {
    auto copy = std::make_shared<Scope>();
    {
        std::lock_guard lk(scope_->mu);
        copy->tags = scope_->tags;
        copy->fingerprint = scope_->fingerprint;
        copy->request = scope_->request;
    }
    return std::make_shared<Hub>(std::move(copy));
}

void Hub::SetTag(const std::string& key, const std::string& value) {
    std::lock_guard lk(scope_->mu);
    scope_->tags[key] = value;
}

void Hub::SetFingerprint(std::vector<std::string> fingerprint) {
    std::lock_guard lk(scope_->mu);
    scope_->fingerprint = std::move(fingerprint);
}

void Hub::SetRequest(RequestInfo request) {
    std::lock_guard lk(scope_->mu);
    scope_->request = std::move(request);
}

void Hub::CaptureException(const core::Error& err) {
    Event e;
    e.level = "error";
    e.exceptions = exceptionChain(err);
    capture(*scope_, std::move(e), err);
}

void Hub::CaptureMessage(const std::string& message) {
    if (message.empty()) return;  // no report without something to report
    Event e;
    e.level = "info";
    e.message = message;
    capture(*scope_, std::move(e), std::nullopt);
}

void Hub::RecoverPanic(const std::string& what) {
    Event e;
    e.level = "fatal";
    e.panic = true;
    e.exceptions.push_back({"panic", what.empty() ? "unknown panic" : what});
    capture(*scope_, std::move(e), std::nullopt);
}

void Hub::RecoverPanic(std::exception_ptr panic) {
    if (!panic) return;
    std::string type = "panic";
    try {
        std::rethrow_exception(panic);
    } catch (...) {
        type = demangledCurrentExceptionType();
    }
    Event e;
    e.level = "fatal";
    e.panic = true;
    e.exceptions.push_back({type, PanicText(panic)});
    capture(*scope_, std::move(e), std::nullopt);
}

bool IsHostingPanelHost(const std::string& hostname) {
    return StringMatch(".*\\." + RE2::QuoteMeta(kHostingPanelDomain) + "$", hostname);
}

void SetReleaseProvider(std::function<std::string()> provider) {
    std::lock_guard lk(state().mu);
    state().releaseProvider = std::move(provider);
}

void Init(bool enabled, const std::string& dsn, bool debug, const std::string& environment) {
    log::Logger logger = log::Instance();
    setClient(nullptr);
    gEnabled = enabled;
    if (!enabled) {
        logger.Debug("sentry disabled");
        return;
    }
    std::string host = hostName();
    if (IsHostingPanelHost(host)) {
        logger.Debug("sentry disabled on a hosting panel host", {log::String("hostname", host)});
        return;
    }
    std::string localIP;
    if (auto ip = GetLocalIP()) localIP = *ip;
    else logger.Error("failed to get IP address", {log::Err(ip.error())});

    std::function<std::string()> provider;
    {
        std::lock_guard lk(state().mu);
        provider = state().releaseProvider;
    }
    std::string release = provider ? provider() : std::string();
    if (release.empty()) release = VQ_BUILD_VERSION;

    auto parsed = ParseDsn(dsn);
    if (!parsed) {
        logger.Error("failed to initialize sentry", {log::Err(parsed.error())});
        return;
    }

    auto client = std::make_shared<Client>();
    client->serverName = host;
    client->release = release;
    client->environment = environment.empty() ? "dev" : environment;
    client->localIP = localIP;
    client->debug = debug;
    client->clock = core::SystemClock();
    Transport::Options topts;
    topts.url = parsed->EnvelopeUrl();
    topts.authHeader = parsed->AuthHeader(ClientName());
    topts.debug = debug;
    // Reports go one after another to one peer: its connection is kept for the next one.
    topts.client = helpers::NewReusingHTTPClient();
    client->transport = std::make_unique<Transport>(std::move(topts));
    DebugLine(debug, "sentry client configured",
              {log::String("release", client->release), log::String("environment", client->environment)});
    setClient(std::move(client));
    log::SetBeforeFatal([] { Flush(std::chrono::seconds(5)); });
}

void SetTags(const std::string& serverId, const std::string& vrid) {
    if (!gEnabled) return;
    auto hub = Hub::Current();
    hub->SetTag("server_id", serverId);
    hub->SetTag("vrid", vrid);
}

bool Flush(std::chrono::milliseconds timeout) {
    auto client = currentClient();
    if (!client) return false;
    return client->transport->Flush(timeout);
}

bool ClientConfigured() { return currentClient() != nullptr; }

std::string PanicText(std::exception_ptr panic) {
    if (!panic) return "unknown panic";
    try {
        std::rethrow_exception(panic);
    } catch (const core::Error& e) {
        return e.Message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s ? s : "unknown panic";
    } catch (...) {
        return "unknown panic";
    }
}

void CapturePanic(std::exception_ptr panic) {
    if (!gEnabled || !panic) return;
    Hub::Current()->RecoverPanic(panic);
    bool flushed = Flush(std::chrono::seconds(15));
    log::Instance().Info("flush panic to sentry", {log::Bool("flush", flushed)});
}

void CaptureExceptionWithFingerprint(const core::Context* ctx, std::vector<std::string> fingerprint,
                                     const core::Error& err, const std::vector<FingerprintModifier>& modifiers) {
    std::shared_ptr<Hub> hub;
    if (ctx)
        if (const auto* h = ctx->ValueAs<std::shared_ptr<Hub>>(kHubContextKey)) hub = *h;
    if (!hub) hub = Hub::Current()->Clone();
    if (!fingerprint.empty())
        for (const auto& m : modifiers) fingerprint = m(std::move(fingerprint), err);
    if (!fingerprint.empty()) hub->SetFingerprint(std::move(fingerprint));
    hub->CaptureException(err);
}

std::vector<std::string> ContextBasedModifier(std::vector<std::string> fingerprint, const core::Error& err) {
    const char* prefix = nullptr;
    if (core::Is(err, core::ErrCanceled)) prefix = "context_canceled";
    else if (core::Is(err, core::ErrDeadlineExceeded)) prefix = "deadline_exceeded";
    if (!prefix) return fingerprint;
    std::vector<std::string> out;
    out.reserve(fingerprint.size() + 1);
    out.emplace_back(prefix);
    for (auto& f : fingerprint) out.push_back(std::move(f));
    return out;
}

void LogErrorAndCaptureException(const log::Logger& logger, std::string_view message,
                                 const std::optional<core::Error>& err, std::source_location loc) {
    if (!err) {
        logger.Error(message, {}, loc);
        return;
    }
    logger.Error(message, {log::Err(*err)}, loc);
    Hub::Current()->Clone()->CaptureException(*err);
}

void LogErrorCaptureExceptionAndFlush(const log::Logger& logger, std::string_view message,
                                      const std::optional<core::Error>& err, std::source_location loc) {
    LogErrorAndCaptureException(logger, message, err, loc);
    Flush(std::chrono::seconds(5));
}

bool StringMatch(const std::string& pattern, const std::string& text) {
    RE2 re(pattern, RE2::Quiet);
    if (!re.ok()) return false;
    return RE2::PartialMatch(text, re);
}

}  // namespace vq::instr::sentry
