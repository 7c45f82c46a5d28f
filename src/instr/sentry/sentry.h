// Crash reporting over the Sentry protocol: one process-wide hub, clones of it for background
// work and per request, tags, fingerprints and the before-send filter. Without a configured
// client every report is accepted and dropped. All functions may be called from any thread.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "instr/log/log.h"

namespace vq::instr::sentry {

// The HTTP request an event describes (the API attaches it to the request's hub).
struct RequestInfo {
    std::string method;
    std::string url;
    std::string query;
    std::string data;  // body
    std::map<std::string, std::string> headers;
};

class Hub {
public:
    struct Scope;
    // The process-wide hub.
    static std::shared_ptr<Hub> Current();
    // A copy whose scope changes never reach the original.
    std::shared_ptr<Hub> Clone() const;

    void SetTag(const std::string& key, const std::string& value);
    void SetFingerprint(std::vector<std::string> fingerprint);
    void SetRequest(RequestInfo request);
    void CaptureException(const core::Error& err);
    void CaptureMessage(const std::string& message);
    // A panic: an exception that escaped a runner or a handler, described by its text.
    void RecoverPanic(const std::string& what);

    explicit Hub(std::shared_ptr<Scope> scope) : scope_(std::move(scope)) {}

private:
    std::shared_ptr<Scope> scope_;
};

// Context key under which the API stores a request's own hub (a std::shared_ptr<Hub>).
inline constexpr const char* kHubContextKey = "sentry-hub";

void Init(bool enabled, const std::string& dsn, bool debug, const std::string& environment);
void SetTags(const std::string& serverId, const std::string& vrid);
// Waits until every queued event was sent or the timeout passed; true when all were sent.
bool Flush(std::chrono::milliseconds timeout);
// True once Init configured a client.
bool ClientConfigured();

// Reports the exception that is escaping, flushes for up to 15 s and logs "flush panic to
// sentry"; the caller rethrows. Does nothing when sentry.enabled is false.
void CapturePanic(std::exception_ptr panic);
// Runs fn; an exception escaping it is captured (above) and raised again.
template <typename F>
void RunCapturingPanic(F&& fn) {
    try {
        fn();
    } catch (...) {
        CapturePanic(std::current_exception());
        throw;
    }
}

using FingerprintModifier =
    std::function<std::vector<std::string>(std::vector<std::string>, const core::Error&)>;
void CaptureExceptionWithFingerprint(const core::Context* ctx, std::vector<std::string> fingerprint,
                                     const core::Error& err,
                                     const std::vector<FingerprintModifier>& modifiers = {});
std::vector<std::string> ContextBasedModifier(std::vector<std::string> fingerprint, const core::Error& err);

void LogErrorAndCaptureException(const log::Logger& logger, std::string_view message,
                                 const std::optional<core::Error>& err);
void LogErrorCaptureExceptionAndFlush(const log::Logger& logger, std::string_view message,
                                      const std::optional<core::Error>& err);

core::Result<std::string> GetLocalIP();
bool StringMatch(const std::string& pattern, const std::string& text);

}  // namespace vq::instr::sentry
