// The handlers translate between the API's records and the account-settings model; what is
// stored, and how the defaults apply, is decided there.
#include "apiserver/settings_routes.h"

#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>
#include <fmt/format.h>

#include <optional>

#include "apiserver/middleware.h"
#include "apiserver/util/parse.h"
#include "core/gofmt.h"
#include "helpers/json.h"

namespace vq::apiserver {

namespace log = instr::log;
namespace json = boost::json;
using core::Error;
using models::Account;
using models::AccountParams;

namespace {

// One setting as the API shows it: the value and whether it is the server default.
struct Setting {
    int64_t Value = 0;     // "value"
    bool Default = false;  // "default"

    json::value ToJson() const {
        json::object o;
        o["value"] = Value;
        o["default"] = Default;
        return o;
    }
};

// One account as both the list and the single-account answers show it. Each limit is nested as a
// Setting, so a client can tell a value set for the account from an inherited one even when the
// numbers are equal.
struct AccountSettings {
    std::string Name;           // "name", left out when empty
    int64_t UsedBytesOut = 0;   // "used_bytes", left out when 0
    Setting LimitBytes;         // "limit_bytes"
    Setting ReleasesLimit;      // "releases_limit"
    // Kept as a number like the two limits, so clients receive an integer here and not true or
    // false.
    Setting IncomingFiltrationEnabled;  // "incoming_filtration_enabled"

    json::value ToJson() const {
        json::object o;
        if (!Name.empty()) o["name"] = Name;
        if (UsedBytesOut != 0) o["used_bytes"] = UsedBytesOut;
        o["limit_bytes"] = LimitBytes.ToJson();
        o["releases_limit"] = ReleasesLimit.ToJson();
        o["incoming_filtration_enabled"] = IncomingFiltrationEnabled.ToJson();
        return o;
    }
};

AccountSettings toAccountSettings(const Account& a) {
    // The values are matched to members by position. LimitBytes and ReleasesLimit have the same
    // type, so reordering the struct without reordering this list would still compile and swap
    // them in the answer.
    return {a.Name,
            a.UsedBytesOut,
            {a.LimitBytes, a.IsDefaultLimitBytes},
            {a.ReleasesLimit, a.IsDefaultReleasesLimit},
            {a.IncomingFiltrationEnabled, a.IsDefaultIncomingFiltration}};
}

// AccountSettingsResponse: "items" and "max_count".
json::value toNewAccountResponse(const models::AccountResponse& resp) {
    json::array items;
    // With no accounts found the array stays empty, and "items" is still written as an empty list,
    // not left out.
    for (const auto& a : resp.Items) items.push_back(toAccountSettings(a).ToJson());
    json::object o;
    o["items"] = std::move(items);
    o["max_count"] = resp.MaxCount;
    return o;
}

// The body of a settings change; a member that is absent or null is not changed.
struct putAccountSettingsReq {
    // An optional keeps "not given" apart from a given 0: the first leaves the setting alone, the
    // second is a change to 0.
    std::optional<int64_t> LimitBytes;
    std::optional<int64_t> ReleasesLimit;
    std::optional<int64_t> IncomingFiltrationEnabled;
};

// Reads the members under the same name constants that createAccountSettings puts in its field
// set, so the body and the model agree on what a setting is called. A failure may leave out partly
// filled; the caller then drops it and answers 400.
core::Status ReadValue(const json::value& v, std::string_view, putAccountSettingsReq& out) {
    const auto* obj = VQ_TRY(helpers::AsObject(v, "apiserver.putAccountSettingsReq"));
    VQ_TRY(helpers::ReadMember(*obj, models::kSettingLimitBytes, out.LimitBytes));
    VQ_TRY(helpers::ReadMember(*obj, models::kSettingReleasesLimit, out.ReleasesLimit));
    VQ_TRY(helpers::ReadMember(*obj, models::kSettingIncomingFiltrationEnabled, out.IncomingFiltrationEnabled));
    return core::Ok();
}

// The parameter's first value, empty when absent.
HandlerResult noAccounts() { return Refuse(501, Error::New("account settings are not available in this process")); }

const Error ErrMissingBody = Error::New("missing body");

}  // namespace

// The accounts pointer may be null, which the account handlers test for. The defaults function is
// called without a test, so it must not be empty: calling an empty std::function throws.
SettingsRoutes::SettingsRoutes(std::shared_ptr<const models::Accounts> accounts,
                               std::function<models::WTCAccountDefaultSettings&()> defaults, log::Logger logger)
    : accounts_(std::move(accounts)), defaults_(std::move(defaults)), logger_(std::move(logger)) {}

void SettingsRoutes::Register(RouteTable& routes, const Steps& steps) const {
    // Gives each route the same steps ahead of its handler: Identify, then Root. A route added to
    // the table directly, not through this helper, would lack them.
    auto add = [&](const char* method, const char* path, HandlerResult (SettingsRoutes::*h)(ResponseWriter&, Request&) const) {
        routes.Add(method, path, {steps.Identify(), steps.Root(), Bind(this, h)});
    };
    add("GET", "/accounts/settings/default", &SettingsRoutes::getDefaultSettings);
    add("POST", "/accounts/settings/default", &SettingsRoutes::updateDefaultSettings);
    add("GET", "/accounts", &SettingsRoutes::searchAccounts);
    add("GET", "/accounts/{accountName}/settings", &SettingsRoutes::getAccountSettings);
    add("PUT", "/accounts/{accountName}/settings", &SettingsRoutes::createAccountSettings);
    add("DELETE", "/accounts/{accountName}/settings", &SettingsRoutes::removeAccountSettings);
    add("PATCH", "/accounts/{accountName}/settings/reset", &SettingsRoutes::resetAccountSettings);
}

HandlerResult SettingsRoutes::getDefaultSettings(ResponseWriter&, Request&) const {
    models::AccountDefaultSettings all{defaults_().GetAll()};
    return {json::value_from(all), 200, std::nullopt};
}

// Reads and checks the whole request before anything is changed. It returns either a list in which
// each entry passed or the first error met, which updateDefaultSettings answers with 400.
core::Result<models::AccountDefaultSettings> SettingsRoutes::validateDefaultSettingsRequest(Request& r) const {
    if (!r.HasBody()) return core::Fail(ErrMissingBody);
    // The read is bounded by kMaxSettingsBody, 1 << 20 or 1048576 bytes.
    auto body = ReadAll(*r.body, kMaxSettingsBody);
    if (!body) {
        Error err = core::Wrap(body.error(), "failed to read body");
        // Only a failed read is captured; a body with bad content is the client's error and is
        // just returned.
        requestHub(r)->CaptureException(err);
        return core::Fail(err);
    }
    models::AccountDefaultSettings req;
    if (auto st = helpers::Unmarshal(*body, req); !st) {
        // The level is tested first so that the log field holding the body is not built when debug
        // logging is off.
        if (logger_.Enabled(log::Level::Debug)) logger_.Debug("request data", {log::String("data", *body)});
        return core::Fail(core::Wrap(st.error(), "failed to unmarshal body"));
    }
    if (req.Settings.empty()) return core::Fail(models::ErrSettingsAreEmpty);
    // One bad entry refuses the whole request: with a good first entry and an unknown second one,
    // neither reaches Update.
    for (const auto& s : req.Settings) {
        if (!s.IsSupported()) return core::Fail(Error::New(fmt::format("undefined setting '{}'", s.Setting)));
        // The lowest value let through is -1; -2 is refused.
        if (s.IntValue < -1)
            return core::Fail(Error::New(
                fmt::format("setting {} has vallue {} (less than zero)", core::Quote(s.Setting), s.IntValue)));
    }
    return req;
}

HandlerResult SettingsRoutes::updateDefaultSettings(ResponseWriter&, Request& r) const {
    auto req = validateDefaultSettingsRequest(r);
    if (!req) return Refuse(400, req.error());
    if (auto st = defaults_().Update(*req); !st)
        return Refuse(500, core::Wrap(st.error(), "failed to update default settings"));
    // The answer repeats the entries of the request, not the full set of defaults. A request that
    // changes one setting gets that one back.
    return {json::value_from(*req), 200, std::nullopt};
}

HandlerResult SettingsRoutes::searchAccounts(ResponseWriter&, Request& r) const {
    if (!accounts_) return noAccounts();
    const auto q = r.Query();
    AccountParams p;
    p.Search = true;
    p.Sync = true;
    p.AccountName = FirstValue(q, "account_name");
    // The parser is given the parameter's name and the logger and returns a plain number, so there
    // is no error branch here and a malformed number does not lead to a 400.
    p.Used = util::ParseInt64(FirstValue(q, "used"), "used", logger_);
    p.UsedType.Text = FirstValue(q, "used_type");
    p.Limit = util::ParseInt(FirstValue(q, "limit"), "limit", logger_);
    p.Offset = util::ParseInt(FirstValue(q, "offset"), "offset", logger_);
    p.OrderBy = FirstValue(q, "order_by");
    auto found = accounts_->Select(p);
    if (!found) {
        requestHub(r)->CaptureException(found.error());
        return Refuse(500, found.error());
    }
    return {toNewAccountResponse(*found), 200, std::nullopt};
}

// Looks up one account through the same Select as the search, but without setting Search.
HandlerResult SettingsRoutes::getAccountSettings(ResponseWriter&, Request& r) const {
    if (!accounts_) return noAccounts();
    std::string name = r.URLParam("accountName");
    AccountParams p;
    p.Sync = true;
    p.AccountName = name;
    auto found = accounts_->Select(p);
    if (!found) {
        Error err = core::Wrapf(found.error(), "failed to get settings of account {}", name);
        requestHub(r)->CaptureException(err);
        return Refuse(500, err);
    }
    // An account that is not found is no error: the answer is 200 without a body, not 404.
    if (found->Items.empty()) return {std::nullopt, 200, std::nullopt};
    // A single name must match at most one account, so two matches are reported as a server error
    // and neither is shown.
    if (found->Items.size() > 1) {
        Error err = Error::New(fmt::format("there are more then one account with name {}", name));
        requestHub(r)->CaptureException(err);
        return Refuse(500, err);
    }
    // The single account comes in the list form, under "items", while a change answers with the
    // bare account object.
    return {toNewAccountResponse(*found), 200, std::nullopt};
}

// The common end of changing and resetting: stores the account with the set of fields to write,
// and turns a failure into a captured error and a 500.
HandlerResult SettingsRoutes::upsert(Request& r, Account account, const models::AccountFields& fields) const {
    // Copied first because account is moved into Upsert, and the error message below still needs
    // the name.
    std::string name = account.Name;
    auto stored = accounts_->Upsert(std::move(account), fields);
    if (!stored) {
        Error err = core::Wrapf(stored.error(), "failed to update account {}", name);
        requestHub(r)->CaptureException(err);
        return Refuse(500, err);
    }
    // Built from the account that Upsert returned, not from the request, so the default flags are
    // the model's.
    return {toAccountSettings(*stored).ToJson(), 200, std::nullopt};
}

HandlerResult SettingsRoutes::createAccountSettings(ResponseWriter&, Request& r) const {
    if (!accounts_) return noAccounts();
    if (!r.HasBody()) return Refuse(400, ErrMissingBody);
    auto body = ReadAll(*r.body, kMaxSettingsBody);
    if (!body) {
        Error err = core::Wrap(body.error(), "failed to read body");
        requestHub(r)->CaptureException(err);
        return Refuse(500, err);
    }
    putAccountSettingsReq req;
    if (auto st = helpers::Unmarshal(*body, req); !st)
        return Refuse(400, core::Wrap(st.error(), "failed to unmarshal body"));

    // Each setting that is present adds its name to fields and its value to account, and the two
    // must stay in step. The test is for presence, so a given 0 counts. A body with no known
    // setting still reaches upsert, with an empty set.
    Account account;
    account.Name = r.URLParam("accountName");
    models::AccountFields fields;
    if (req.LimitBytes) {
        fields.insert(models::kSettingLimitBytes);
        account.LimitBytes = *req.LimitBytes;
    }
    if (req.ReleasesLimit) {
        fields.insert(models::kSettingReleasesLimit);
        account.ReleasesLimit = *req.ReleasesLimit;
    }
    if (req.IncomingFiltrationEnabled) {
        fields.insert(models::kSettingIncomingFiltrationEnabled);
        account.IncomingFiltrationEnabled = *req.IncomingFiltrationEnabled;
    }
    return upsert(r, std::move(account), fields);
}

HandlerResult SettingsRoutes::resetAccountSettings(ResponseWriter&, Request& r) const {
    if (!accounts_) return noAccounts();
    Account account;
    account.Name = r.URLParam("accountName");
    account.LimitBytes = account.ReleasesLimit = account.IncomingFiltrationEnabled = -1;
    // All three names are listed because fields, not the values, says what is being changed. A new
    // setting has to be added both to this set and to the assignment above.
    return upsert(r, std::move(account),
                  {models::kSettingLimitBytes, models::kSettingReleasesLimit, models::kSettingIncomingFiltrationEnabled});
}

HandlerResult SettingsRoutes::removeAccountSettings(ResponseWriter&, Request& r) const {
    if (!accounts_) return noAccounts();
    Account account;
    account.Name = r.URLParam("accountName");
    // Only the name is filled in. The account is not moved, so its name can still be used in the
    // error message.
    if (auto st = accounts_->Delete(account); !st) {
        Error err = core::Wrapf(st.error(), "failed to delete account {}", account.Name);
        requestHub(r)->CaptureException(err);
        return Refuse(500, err);
    }
    return {std::nullopt, 200, std::nullopt};
}

}  // namespace vq::apiserver
