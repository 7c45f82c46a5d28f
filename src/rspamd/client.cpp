/*
 * Talks to the rspamd controller over HTTP through its unix socket, or stands in for it in memory.
 * The settings and counter calls pass through doRequest, which hands back the body text only for a
 * status below 300; decodeBody then turns that text into a typed value. LearnHam uses newRequest
 * alone, since doRequest would turn a refusal into an error. The real client changes none of its
 * fields after construction, while the in-memory one guards its switch with a mutex.
 */
#include "rspamd/client.h"

#include <boost/json/object.hpp>

#include "build_info.h"
#include "config/config.h"
#include "helpers/json.h"
#include "helpers/http_client.h"

namespace vq::rspamd {

using core::Error;
using core::Fail;
using core::Result;
using core::Status;
namespace log = instr::log;

namespace {

constexpr std::chrono::seconds kLearnTimeout{60};
constexpr std::chrono::seconds kRequestTimeout{5};

// Parsing and conversion sit in a lambda because VQ_TRY returns from the function around it: both
// kinds of failure land in r and get the same prefix.
template <typename T>
Result<T> decodeBody(const std::string& body) {
    auto decode = [&]() -> Result<T> {
        auto v = VQ_TRY(helpers::ParseJson(body));
        using helpers::ReadValue;
        T out{};
        // The call must stay unqualified: helpers' overloads come from the using declaration, and
        // those for rspamd's own types, also as vector elements, are found by argument-dependent
        // lookup.
        VQ_TRY(ReadValue(v, "", out));
        return out;
    };
    auto r = decode();
    if (!r) return Fail(Wrap(r.error(), "failed to decode response body"));
    return r;
}

}  // namespace

Status ReadValue(const boost::json::value& v, std::string_view, FilteringSettings& out) {
    const auto* obj = VQ_TRY(helpers::AsObject(v, "rspamd.FilteringSettings"));
    return helpers::ReadMember(*obj, "allow_windows_executable_attachments", out.AllowWindowsExecutableAttachments);
}

boost::json::value ToJson(const FilteringSettings& s) {
    return boost::json::object{{"allow_windows_executable_attachments", s.AllowWindowsExecutableAttachments}};
}

Status ReadValue(const boost::json::value& v, std::string_view, ErrorResp& out) {
    const auto* obj = VQ_TRY(helpers::AsObject(v, "rspamd.ErrorResp"));
    return helpers::ReadMember(*obj, "error", out.Error);
}

const Error ErrEmptyCtlAddress = Error::Fixed("stat.rspamdctladdress is empty: no rspamd controller URL");

// ---- client ------------------------------------------------------------------------------

client::client(std::string address, std::string socketAddress, std::shared_ptr<helpers::HTTPClient> http)
    : address_(std::move(address)), socketAddress_(std::move(socketAddress)), http_(std::move(http)),
      logger_(log::Instance().With({log::String("component", "rspamdClient")})) {}

// Succeeds once a reply arrives, whatever its status: a 200 and a 404 both end in Ok and differ
// only in the logged statusCode. Errors come from a request that could not be built, as with an
// empty controller address, or from a failed Do.
Status client::LearnHam(const core::Context& ctx, const std::string& fullPath, std::string_view message) {
    auto req = newRequest(ctx, "POST", url("learnham"));
    if (!req)
        return Fail(Wrap(req.error(), "failed to construct a NewRequestWithContext"));
    req->unixSocket = socketAddress_;
    req->timeout = kLearnTimeout;
    req->SetBody(message);
    req->SetHeader("Content-Type", "application/x-www-form-urlencoded");
    auto resp = http_->Do(*req);
    if (!resp)
        return Fail(Wrap(resp.error(), "failed to get response from /learnham endpoint"));
    // rspamd refuses a message it already knows (and an empty one) with a failure status;
    // for a release that is no reason to keep the message back.
    logger_.Info("learnHam results", {log::String("fullPath", fullPath), log::Int("statusCode", resp->statusCode)});
    return core::Ok();
}

Result<helpers::HTTPRequest> client::newRequest(const core::Context& ctx, const std::string& method,
                                                const std::string& u) const {
    // Tests address_ and not u, because url() adds a slash: an empty base with "learnham" gives
    // "/learnham", which is not empty.
    if (address_.empty()) return Fail(ErrEmptyCtlAddress);
    return helpers::NewRequest(ctx, method, u);
}

Result<std::string> client::doRequest(const core::Context& ctx, const std::string& method, const std::string& u,
                                      const boost::json::value* payload) {
    logger_.Debug("running request", {log::String("method", method), log::String("endpoint", u)});
    auto req = newRequest(ctx, method, u);
    if (!req)
        return Fail(Wrapf(req.error(), "faield to build {} request", method));
    req->unixSocket = socketAddress_;
    req->timeout = kRequestTimeout;
    // Declared outside the if so that the encoded text is still alive when Do runs, should the
    // request hold only a view of it.
    std::string body;
    if (payload) {
        auto enc = helpers::Encode(*payload, 0, helpers::KeyOrder::AsStored);
        if (!enc) return Fail(Wrap(enc.error(), "failed to marshal payload"));
        body = std::move(*enc);
        req->SetBody(body);
        req->SetHeader("Content-Type", "application/json");
    }
    auto resp = http_->Do(*req);
    if (!resp)
        return Fail(Wrapf(resp.error(), "{} {} request failed", method, u));
    // The status is judged before bodyErr, so a truncated error reply still reports its status
    // code. Redirects count as failures too: 299 passes, 302 does not.
    if (resp->statusCode >= 300) {
        std::optional<ErrorResp> er;
        if (!resp->bodyErr) {
            if (auto v = helpers::ParseJson(resp->body)) {
                ErrorResp e;
                // er is set only after a successful decode, so a reply that is not JSON falls back
                // to the message without a reason. A 403 with {"error":"denied"} ends in "status
                // code 403, error: denied".
                if (ReadValue(*v, "", e)) er = std::move(e);
            }
        }
        if (er)
            return Fail(fmt::format("{} {} request to rspamd finished with status code {}, error: {}", method, u,
                                    resp->statusCode, er->Error));
        return Fail(fmt::format("{} {} request to rspamd finished with status code {}", method, u, resp->statusCode));
    }
    // A good status with a cut-off body is still a failure, because the callers would otherwise
    // decode incomplete JSON.
    if (resp->bodyErr)
        return Fail(core::Wrapf(*resp->bodyErr, "{} {}, failed to read body", method, u));
    return std::move(resp->body);
}

Result<FilteringSettings> client::GetFilteringSettings(const core::Context& ctx) {
    auto body = VQ_TRY(doRequest(ctx, "GET", url("plugins/ve/attachment_filter"), nullptr));
    return decodeBody<FilteringSettings>(body);
}

Status client::PostExecutableAttachmentsFilteringSettings(const core::Context& ctx, bool allow) {
    boost::json::value payload = ToJson(FilteringSettings{allow});
    // The reply text is dropped; a status below 300 with a fully read body is enough for success.
    VQ_TRY(doRequest(ctx, "POST", url("plugins/ve/attachment_filter"), &payload));
    return core::Ok();
}

Result<RspamdOutgoingStatResp> client::GetOutgoingStats(const core::Context& ctx) {
    auto body = VQ_TRY(doRequest(ctx, "GET", url("ve/out_stat"), nullptr));
    return decodeBody<RspamdOutgoingStatResp>(body);
}

Result<std::vector<RspamdIncomingStatRespItem>> client::GetIncomingStats(const core::Context& ctx) {
    auto body = VQ_TRY(doRequest(ctx, "GET", url("ve/in_stat"), nullptr));
    return decodeBody<std::vector<RspamdIncomingStatRespItem>>(body);
}

// ---- MemoryClient ------------------------------------------------------------------------

MemoryClient::MemoryClient() : logger_(log::Instance().With({log::String("component", "rspamd.MemoryClient")})) {}

Status MemoryClient::LearnHam(const core::Context&, const std::string& fullPath, std::string_view) {
    logger_.Info("LearnHam", {log::String("fullPath", fullPath)});
    return core::Ok();
}

Result<RspamdOutgoingStatResp> MemoryClient::GetOutgoingStats(const core::Context&) {
    logger_.Info("GetOutgoingStats");
    return RspamdOutgoingStatResp{};
}

Result<std::vector<RspamdIncomingStatRespItem>> MemoryClient::GetIncomingStats(const core::Context&) {
    logger_.Info("GetIncomingStats");
    return std::vector<RspamdIncomingStatRespItem>{};
}

Result<FilteringSettings> MemoryClient::GetFilteringSettings(const core::Context&) {
    // Works on a copy taken under the lock, so encoding and logging do not hold up a concurrent
    // change of the switch.
    FilteringSettings s;
    {
        std::lock_guard lk(mu_);
        s = filterSettings_;
    }
    // Skips the encoding when info logging is off. A failed encode logs null and leaves the
    // returned settings untouched.
    if (logger_.Enabled(log::Level::Info)) {
        auto json = helpers::Encode(ToJson(s), 0, helpers::KeyOrder::AsStored);
        logger_.Info("GetFilteringSettings", {log::Json("response", json ? *json : "null")});
    }
    return s;
}

Status MemoryClient::PostExecutableAttachmentsFilteringSettings(const core::Context&, bool allow) {
    {
        std::lock_guard lk(mu_);
        filterSettings_.AllowWindowsExecutableAttachments = allow;
    }
    logger_.Info("GetExecutableFileFilteringSettings", {log::Bool("allowWindowsExecutableAttachments", allow)});
    return core::Ok();
}

// ---- NewClient ---------------------------------------------------------------------------

std::shared_ptr<Client> NewClient(const config::StatConfig& stat) { return detail::newClient(stat, VQ_BUILD_MOCK); }

namespace detail {

// Only the exact text "yes" selects the in-memory client; "Yes" gives the real one. The address is
// not checked here, so an empty one surfaces at the first request, as a wrapped
// ErrEmptyCtlAddress.
std::shared_ptr<Client> newClient(const config::StatConfig& stat, std::string_view mockSwitch) {
    if (mockSwitch == "yes") {
        log::Instance().Info("initializing mock rspamd client");
        return std::make_shared<MemoryClient>();
    }
    return std::make_shared<client>(stat.RspamdCtlAddress, stat.RspamdSocketAddress, helpers::DefaultHTTPClient());
}

}  // namespace detail

}  // namespace vq::rspamd
