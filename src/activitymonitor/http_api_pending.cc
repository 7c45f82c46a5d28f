// Stand-in for the facade while its own source (http_api.cpp) is not in this tree, so that the
// server and the e-mail store link: no facade (its routes answer 501) and no spam count. The
// build leaves this file out as soon as http_api.cpp exists; delete it then.
#include "activitymonitor/http_api.h"

namespace vq::activitymonitor {

core::Result<std::shared_ptr<API>> HewHTTPAPI(std::shared_ptr<const models::am::Env>, const std::vector<std::string>&) {
    return std::shared_ptr<API>();
}

core::Status IncrSpam(const core::Context&, std::shared_ptr<const models::am::Env>, const v1::TessarinReq&) {
    return core::Ok();
}

}  // namespace vq::activitymonitor
