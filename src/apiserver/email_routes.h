// The e-mail routes: the mail filter's save, and the search, read, delete and release of
// quarantined mail for the administrator and for each account's owner. Built once, then only
// read: the handlers run on many request threads at once.
#pragma once

#include <chrono>
#include <memory>

#include "apiserver/caller_turns.h"
#include "apiserver/chain.h"
#include "apiserver/http.h"
#include "apiserver/route_table.h"
#include "apiserver/steps.h"
#include "controllers/email_controller.h"
#include "instr/log/log.h"
#include "models/repo/email/repo.h"

namespace vq::apiserver {

// How long the searches of one request (the listing's, a read's) may take, the wait for the
// caller's turn included: as long as the statistics view's read. Past it the request answers 500.
inline constexpr std::chrono::seconds kSearchTimeout{15};

class EmailRoutes {
public:
    // Without a controller every e-mail route answers 501; repo is the index the search and read
    // routes use and must be set when the controller is.
    EmailRoutes(std::shared_ptr<controllers::EmailController> controller, std::shared_ptr<models::repo::email::Repo> repo,
                instr::log::Logger logger);

    // The route the mail filter calls, behind its token. The filter's routes lead the table, so
    // this one is registered apart from the others.
    void RegisterFilterRoutes(RouteTable& routes, const Steps& steps) const;
    // The routes of the administrator and the account owners. The routes point at this object,
    // which must outlive the router.
    void Register(RouteTable& routes, const Steps& steps) const;

    HandlerResult saveEmail(ResponseWriter& w, Request& r) const;
    HandlerResult searchAccountEmails(ResponseWriter& w, Request& r) const;
    HandlerResult getEmail(ResponseWriter& w, Request& r) const;
    HandlerResult operationWithEmail(ResponseWriter& w, Request& r) const;

private:
    // A search for the request's caller: on ctx (the request's, under kSearchTimeout), and for a
    // caller other than root in the caller's turn.
    core::Result<models::repo::email::SearchResp> search(const core::Context& ctx, const std::string& user,
                                                        models::repo::email::SearchParams& p) const;

    std::shared_ptr<controllers::EmailController> controller_;
    std::shared_ptr<models::repo::email::Repo> repo_;
    instr::log::Logger logger_;
    // The handlers are const and share the turns.
    std::shared_ptr<CallerTurns> turns_ = std::make_shared<CallerTurns>();
};

}  // namespace vq::apiserver
