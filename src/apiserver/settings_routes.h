// The administrator's routes for per-account quarantine settings (list, read, change, reset,
// delete) and for the server-wide defaults behind them. Built once, then only read: the
// handlers run on many request threads at once and keep no state.
#pragma once

#include <functional>
#include <memory>

#include "apiserver/chain.h"
#include "apiserver/http.h"
#include "apiserver/route_table.h"
#include "apiserver/steps.h"
#include "instr/log/log.h"
#include "models/accounts.h"
#include "models/defaults.h"

namespace vq::apiserver {

// The largest settings body read; a change carries three numbers.
inline constexpr size_t kMaxSettingsBody = 1 << 20;

class SettingsRoutes {
public:
    // Without an accounts model the account routes answer 501; the defaults routes always work
    // on the cache that defaults returns.
    SettingsRoutes(std::shared_ptr<const models::Accounts> accounts,
                   std::function<models::WTCAccountDefaultSettings&()> defaults, instr::log::Logger logger);

    // The routes point at this object, which must outlive the router.
    void Register(RouteTable& routes, const Steps& steps) const;

    HandlerResult getDefaultSettings(ResponseWriter& w, Request& r) const;
    HandlerResult updateDefaultSettings(ResponseWriter& w, Request& r) const;
    HandlerResult searchAccounts(ResponseWriter& w, Request& r) const;
    HandlerResult getAccountSettings(ResponseWriter& w, Request& r) const;
    HandlerResult createAccountSettings(ResponseWriter& w, Request& r) const;
    HandlerResult resetAccountSettings(ResponseWriter& w, Request& r) const;
    HandlerResult removeAccountSettings(ResponseWriter& w, Request& r) const;

private:
    core::Result<models::AccountDefaultSettings> validateDefaultSettingsRequest(Request& r) const;
    HandlerResult upsert(Request& r, models::Account account, const models::AccountFields& fields) const;

    std::shared_ptr<const models::Accounts> accounts_;
    std::function<models::WTCAccountDefaultSettings&()> defaults_;
    instr::log::Logger logger_;
};

}  // namespace vq::apiserver
