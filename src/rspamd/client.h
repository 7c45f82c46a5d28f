// The service's link to the rspamd controller: the ham report of a released message, the
// executable-attachment filter switch of the suite's plugin, and the message counters read by
// telemetry. Client is the seam; `client` speaks HTTP over the controller's unix socket and
// MemoryClient stands in for it in mock builds. Both may be used from any number of tasks.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/context.h"
#include "core/result.h"
#include "helpers/http_client.h"
#include "instr/log/log.h"
#include "rspamd/stat/stat.h"

namespace vq::config {
struct StatConfig;
}

namespace vq::rspamd {

using stat::RspamdIncomingStatRespItem;
using stat::RspamdOutgoingStatResp;

// The plugin's filter switch; also the body of the filter-settings routes.
struct FilteringSettings {
    bool AllowWindowsExecutableAttachments = false;  // "allow_windows_executable_attachments"
    // The body decoder's hook after decoding: every value is acceptable.
    core::Status Bind() const { return core::Ok(); }
};
core::Status ReadValue(const boost::json::value& v, std::string_view field, FilteringSettings& out);
boost::json::value ToJson(const FilteringSettings& s);

// The body rspamd sends with a failure status.
struct ErrorResp {
    std::string Error;  // "error"
};
core::Status ReadValue(const boost::json::value& v, std::string_view field, ErrorResp& out);

// The cause of every request of the real client while its URL base (stat.rspamdctladdress) is
// empty, as under config/dev.yaml: without it no request can be built, and saying so beats the
// URL parser's "Bad scheme" for a bare path.
extern const core::Error ErrEmptyCtlAddress;  // "stat.rspamdctladdress is empty: no rspamd controller URL"

class Client {
public:
    virtual ~Client() = default;
    virtual core::Result<FilteringSettings> GetFilteringSettings(const core::Context& ctx) = 0;
    virtual core::Result<std::vector<RspamdIncomingStatRespItem>> GetIncomingStats(const core::Context& ctx) = 0;
    virtual core::Result<RspamdOutgoingStatResp> GetOutgoingStats(const core::Context& ctx) = 0;
    // Reports the message as ham. fullPath names the stored file in the log line only. Any
    // answer counts as success; only a failure to get one is an error.
    virtual core::Status LearnHam(const core::Context& ctx, const std::string& fullPath, std::string_view message) = 0;
    virtual core::Status PostExecutableAttachmentsFilteringSettings(const core::Context& ctx, bool allow) = 0;
};

// HTTP over the controller's unix socket: every call opens its own connection, whatever host
// the URL base names, and closes it when it ends.
class client : public Client {
public:
    client(std::string address, std::string socketAddress,
           std::shared_ptr<helpers::HTTPClient> http);

    core::Result<FilteringSettings> GetFilteringSettings(const core::Context& ctx) override;
    core::Result<std::vector<RspamdIncomingStatRespItem>> GetIncomingStats(const core::Context& ctx) override;
    core::Result<RspamdOutgoingStatResp> GetOutgoingStats(const core::Context& ctx) override;
    core::Status LearnHam(const core::Context& ctx, const std::string& fullPath, std::string_view message) override;
    core::Status PostExecutableAttachmentsFilteringSettings(const core::Context& ctx, bool allow) override;

private:
    // The request for the URL, or ErrEmptyCtlAddress while the URL base is empty.
    core::Result<helpers::HTTPRequest> newRequest(const core::Context& ctx, const std::string& method,
                                                const std::string& url) const;
    // The shared request step: the reply body of a status below 300, else the error.
    core::Result<std::string> doRequest(const core::Context& ctx, const std::string& method, const std::string& url,
                                        const boost::json::value* payload);
    std::string url(std::string_view path) const { return address_ + "/" + std::string(path); }

    std::string address_;
    std::string socketAddress_;
    std::shared_ptr<helpers::HTTPClient> http_;
    instr::log::Logger logger_;
};

// No network: learning is logged, the counters are zero, the switch lives in memory.
class MemoryClient : public Client {
public:
    MemoryClient();

    core::Result<FilteringSettings> GetFilteringSettings(const core::Context& ctx) override;
    core::Result<std::vector<RspamdIncomingStatRespItem>> GetIncomingStats(const core::Context& ctx) override;
    core::Result<RspamdOutgoingStatResp> GetOutgoingStats(const core::Context& ctx) override;
    core::Status LearnHam(const core::Context& ctx, const std::string& fullPath, std::string_view message) override;
    core::Status PostExecutableAttachmentsFilteringSettings(const core::Context& ctx, bool allow) override;

private:
    std::mutex mu_;
    FilteringSettings filterSettings_;
    instr::log::Logger logger_;
};

// A new client from the "stat" settings (stat.rspamdctladdress, the URL base such as
// "http://localhost", and stat.rspamdsocketaddress, the controller's unix socket): the
// MemoryClient when the build's mock switch is "yes", else the real client. A process builds
// its one client at start-up and hands it to whatever talks to rspamd.
std::shared_ptr<Client> NewClient(const config::StatConfig& stat);

namespace detail {
// The choice NewClient makes, with the mock switch given.
std::shared_ptr<Client> newClient(const config::StatConfig& stat, std::string_view mockSwitch);
}  // namespace detail

}  // namespace vq::rspamd
