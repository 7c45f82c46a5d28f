// What the API server holds of the activity monitor: the verdict chain and the limit and
// white-list operations of the administrator's routes. `API` is the interface the routes are
// written against (tests give them a double); `HTTPAPI` is the facade, built once by HewHTTPAPI
// and read-only afterwards, so any thread may call it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "activitymonitor/generated/api/v1/types.h"
#include "core/context.h"
#include "core/result.h"

namespace vq::models::am {
struct Env;
}

namespace vq::activitymonitor {

namespace v1 = generated::api::v1;

class API {
public:
    virtual ~API() = default;
    // The verdict of the chain for one message; the context carries "mta-id".
    virtual core::Result<v1::TessarinResponse> Analyze(const core::Context& ctx, const v1::TessarinReq& req) = 0;
    virtual core::Status UpdateLimit(const core::Context& ctx, const std::string& soType, const std::string& id,
                                     const v1::SOLimit& limit) = 0;
    virtual core::Status WhitelistOperation(const core::Context& ctx, const std::string& operation,
                                            const std::string& id, const std::string& soType,
                                            const std::string& name) = 0;
    virtual core::Result<v1::WhitelistGetResp> GetWhitelisted(const core::Context& ctx, const std::string& side) = 0;
    virtual core::Status PostWhitelist(const core::Context& ctx, const std::string& side, const std::string& operation,
                                       const std::vector<v1::WhitelistPostReq>& items) = 0;
};

// Builds the facade over the chain of the configured plugin names (`tessarin.plugins`); an
// unknown name is an error and the API server cannot be built.
core::Result<std::shared_ptr<API>> HewHTTPAPI(std::shared_ptr<const models::am::Env> env,
                                              const std::vector<std::string>& pluginNames);

// Counts one quarantined message as spam for the request's edge sender objects; the context
// carries "mta-id".
core::Status IncrSpam(const core::Context& ctx, std::shared_ptr<const models::am::Env> env,
                      const v1::TessarinReq& req);

}  // namespace vq::activitymonitor
