// Placeholder until the reporting client lands: reports are accepted and dropped.
#include "instr/sentry/sentry.h"

namespace vq::instr::sentry {

struct Hub::Scope {};

std::shared_ptr<Hub> Hub::Current() {
    static auto hub = std::make_shared<Hub>(std::make_shared<Scope>());
    return hub;
}
std::shared_ptr<Hub> Hub::Clone() const { return std::make_shared<Hub>(std::make_shared<Scope>()); }
void Hub::SetTag(const std::string&, const std::string&) {}
void Hub::SetFingerprint(std::vector<std::string>) {}
void Hub::SetRequest(RequestInfo) {}
void Hub::CaptureException(const core::Error&) {}
void Hub::CaptureMessage(const std::string&) {}
void Hub::RecoverPanic(const std::string&) {}

void Init(bool, const std::string&, bool, const std::string&) {}
void SetTags(const std::string&, const std::string&) {}
bool Flush(std::chrono::milliseconds) { return true; }
bool ClientConfigured() { return false; }
void CapturePanic(std::exception_ptr) {}
void CaptureExceptionWithFingerprint(const core::Context*, std::vector<std::string>, const core::Error&,
                                     const std::vector<FingerprintModifier>&) {}
std::vector<std::string> ContextBasedModifier(std::vector<std::string> fp, const core::Error&) { return fp; }
void LogErrorAndCaptureException(const log::Logger& logger, std::string_view message,
                                 const std::optional<core::Error>& err) {
    if (err) logger.Error(message, {log::Err(*err)});
    else logger.Error(message);
}
void LogErrorCaptureExceptionAndFlush(const log::Logger& logger, std::string_view message,
                                      const std::optional<core::Error>& err) {
    LogErrorAndCaptureException(logger, message, err);
}
core::Result<std::string> GetLocalIP() { return core::Fail("could not determine local IP address"); }
bool StringMatch(const std::string&, const std::string&) { return false; }

}  // namespace vq::instr::sentry
