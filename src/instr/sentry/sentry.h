// Crash reporting over the Sentry protocol: one process-wide hub, clones of it for background
// work and per request, tags, fingerprints and the before-send filter. Without a configured
// client every report is accepted and dropped. All functions may be called from any thread;
// events are queued (at most 100, further ones dropped) and posted by one sender thread.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "instr/log/log.h"

struct ifaddrs;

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
    // The same for the exception itself; its type name goes into the report too.
    void RecoverPanic(std::exception_ptr panic);

    explicit Hub(std::shared_ptr<Scope> scope) : scope_(std::move(scope)) {}

private:
    std::shared_ptr<Scope> scope_;
};

// Context key under which the API stores a request's own hub (a std::shared_ptr<Hub>).
inline constexpr const char* kHubContextKey = "sentry-hub";

// Reporting stays off on hosts named "<anything>.<this domain>", the domain under which the
// hosting panel auto-assigns host names to the servers it sets up; reports from those hosts
// are not wanted. The value is a neutral placeholder (a reserved example domain) until the
// panel's real domain is filled in here.
inline constexpr const char* kHostingPanelDomain = "panel-autohost.example";
bool IsHostingPanelHost(const std::string& hostname);

// Where Init takes the release from (the installed product's version); when unset, or when it
// gives an empty text, the build version is the release.
void SetReleaseProvider(std::function<std::string()> provider);

// Configures the client (or, when not enabled, leaves reporting off) and makes log::Fatal
// flush reports for up to 5 s first. Called once at start-up; a later call replaces the client.
void Init(bool enabled, const std::string& dsn, bool debug, const std::string& environment);
void SetTags(const std::string& serverId, const std::string& vrid);
// Waits until every queued event was sent or the timeout passed; true when all were sent.
// False at once when no client is configured: nothing can be delivered then.
bool Flush(std::chrono::milliseconds timeout);
// True once Init configured a client.
bool ClientConfigured();

// Reports the exception that is escaping, flushes for up to 15 s and logs "flush panic to
// sentry"; the caller rethrows. Does nothing when sentry.enabled is false.
void CapturePanic(std::exception_ptr panic);
// The text of an escaping exception: what() of a std::exception, the message of a core::Error,
// a thrown text as it is, "unknown panic" for anything else.
std::string PanicText(std::exception_ptr panic);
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

// Logs the message at error level (the caller's line as source) with the field "error", then
// reports the error on a clone of the process-wide hub. Without an error nothing is reported.
void LogErrorAndCaptureException(const log::Logger& logger, std::string_view message,
                                 const std::optional<core::Error>& err,
                                 std::source_location loc = std::source_location::current());
// The same, then a flush of up to 5 s.
void LogErrorCaptureExceptionAndFlush(const log::Logger& logger, std::string_view message,
                                      const std::optional<core::Error>& err,
                                      std::source_location loc = std::source_location::current());

// The first non-loopback IP address of the host, interfaces in the system's order.
core::Result<std::string> GetLocalIP();
// The same over a given interface list (GetLocalIP passes the host's own).
core::Result<std::string> FirstNonLoopbackAddress(const ::ifaddrs* list);
// RE2 syntax, partial match; a pattern that does not compile gives false.
bool StringMatch(const std::string& pattern, const std::string& text);

}  // namespace vq::instr::sentry
