#include "controllers/email_controller.h"

namespace vq::controllers {

// Releasing is built separately; until then every release fails plainly, and no message
// leaves the quarantine.
core::Result<std::vector<ReleaseResult>> DefaultEmailController::BatchRelease(const std::string& doer,
                                                                              const std::vector<std::string>& ids) {
    return core::Fail(ErrReleaseNotImplemented);
}

}  // namespace vq::controllers
