// What the API server holds of the activity monitor: the verdict chain and the limit and
// white-list operations of the administrator's routes. `API` is the interface the routes are
// written against (tests give them a double); `HTTPAPI` is the facade, built once by HewHTTPAPI
// and read-only afterwards, so any thread may call it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "activitymonitor/generated/api/v1/types.h"
#include "core/context.h"
#include "core/result.h"
#include "instr/log/log.h"

namespace vq::models::am {
struct Env;
}
namespace vq::activitymonitor::tessarin {
class Tessarin;
}
namespace vq::notifications {
class Notifier;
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

class HTTPAPI : public API {
public:
    HTTPAPI(std::shared_ptr<const models::am::Env> env, std::unique_ptr<tessarin::Tessarin> analyzer);
    ~HTTPAPI() override;

    core::Result<v1::TessarinResponse> Analyze(const core::Context& ctx, const v1::TessarinReq& req) override;
    // Stores the object's own hourly limit; an unknown type word or id gives the sender-object
    // errors unchanged.
    core::Status UpdateLimit(const core::Context& ctx, const std::string& soType, const std::string& id,
                             const v1::SOLimit& limit) override;
    // "create" or "delete" a sender-side white-list entry of the object (the id is not used).
    core::Status WhitelistOperation(const core::Context& ctx, const std::string& operation, const std::string& id,
                                    const std::string& soType, const std::string& name) override;
    // The unexpired addresses and domains listed on the side.
    core::Result<v1::WhitelistGetResp> GetWhitelisted(const core::Context& ctx, const std::string& side) override;
    // "add" or "remove" each item on the side, going on past failures; the last failure is the
    // result. Any other operation changes nothing.
    core::Status PostWhitelist(const core::Context& ctx, const std::string& side, const std::string& operation,
                               const std::vector<v1::WhitelistPostReq>& items) override;

private:
    std::shared_ptr<const models::am::Env> env_;
    std::unique_ptr<tessarin::Tessarin> analyzer_;
    instr::log::Logger logger_;
};

// Builds the facade over the chain of the configured plugin names (`tessarin.plugins`), whose
// rate plugin sends its notices to `notifier` (which outlives the facade); an unknown name is
// an error and the API server cannot be built.
core::Result<std::shared_ptr<API>> HewHTTPAPI(std::shared_ptr<const models::am::Env> env,
                                              notifications::Notifier& notifier,
                                              const std::vector<std::string>& pluginNames);

// Counts one quarantined message as spam for the request's edge sender objects; the context
// carries "mta-id".
core::Status IncrSpam(const core::Context& ctx, std::shared_ptr<const models::am::Env> env,
                      const v1::TessarinReq& req);

// What the administrator's routes need of the monitor beside the facade: the sender-object
// errors they answer 400 for, the request's MTA message id, the statistics tree and the server
// defaults. Each call works on the state it is given; any thread may call them.

// An unknown type word, or an object that is not there, in a limit change.
extern const core::Error& ErrUnknownSenderObjectType;
extern const core::Error& ErrSenderObjectDoesNotExist;
// A limit change whose body has no "limit", or a null one.
extern const core::Error ErrEmptyLimit;
// A verdict whose transaction had already ended under it (the request's context was cut).
extern const core::Error& ErrVerdictTxEnded;
// The most recipients one verdict may count.
extern const int64_t kMaxRecipientCount;
// An analysis that failed on what the request holds or lacks (an empty accounts map, an empty
// name...), not on the store or a plugin.
bool IsVerdictRequestError(const core::Error& err);

// The context carrying the message's MTA id, as the verdict chain reads it.
core::Context WithMTAID(const core::Context& parent, std::string mtaID);

// The statistics tree's query: name filters (empty is none), the white-listed or rate-limited
// objects only, the start in unix seconds (0: today's local midnight), the page and its order.
struct StatsQuery {
    std::string AccountName;
    std::string Domain;
    std::string ScriptName;
    std::string SenderEmail;
    bool WhitelistedOnly = false;
    bool RateLimitedOnly = false;
    int64_t Since = 0;
    int64_t Limit = 0;
    int64_t Offset = 0;
    std::string OrderBy;
};
// The deadline the API gives one statistics page.
extern const std::chrono::seconds kStatsTimeout;
// One page of the statistics tree.
core::Result<std::vector<v1::AccountSO>> SelectStats(const core::Context& ctx, const models::am::Env& env,
                                                     const StatsQuery& q);

// The server-wide default limits and the limit mode.
v1::LimitsDefault ServerLimits(const models::am::Env& env);
// Stores new server-wide defaults; a mode outside the two known ones is stored as the first.
core::Status UpdateServerLimits(const core::Context& ctx, const models::am::Env& env, const v1::LimitsDefault& l);

}  // namespace vq::activitymonitor
