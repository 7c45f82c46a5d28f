// A caller other than root reaches only its own account's mail; the controller and the
// repository enforce that with the caller's name.
#include "apiserver/email_routes.h"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "apiserver/middleware.h"
#include "apiserver/util/parse.h"
#include "controllers/spam_count.h"
#include "core/gofmt.h"
#include "core/io.h"
#include "helpers/errors.h"
#include "helpers/strings.h"

namespace vq::apiserver {

namespace log = instr::log;
namespace json = boost::json;
using core::Error;
using models::repo::email::SearchParams;

namespace {

// This name lifts the account filter from searches and reads, skips the wait for a turn, and is
// passed to the controller as a flag on a delete.
constexpr const char* kRootUser = "root";

// The body of a batch operation that partly failed.
struct OperationWithEmailResponse {
    int64_t SuccessItemCount = 0;
    int64_t FailItemCount = 0;
    // The number of ids in the request. For a delete the two counts above add up to it.
    int64_t Total = 0;

    json::value ToJson() const {
        json::object o;
        o["successItemCount"] = SuccessItemCount;
        o["failItemCount"] = FailItemCount;
        o["total"] = Total;
        return o;
    }
};

// The result refers into q or to the shared empty list, so q must outlive it. Callers keep the
// query in a local for that reason; a temporary would leave the reference dangling.
const std::vector<std::string>& values(const QueryValues& q, const std::string& name) {
    static const std::vector<std::string> none;
    auto it = q.find(name);
    return it == q.end() ? none : it->second;
}

HandlerResult noController() { return Refuse(501, Error::New("the e-mail store is not available in this process")); }

// Ends a context made for a handler when the handler returns.
struct cancelOnExit {
    core::CancelFunc cancel;
    ~cancelOnExit() { cancel(); }
};

// A search that failed: 499 when its caller went away (nothing is reported, as for a save), else
// 500 with err (the cause wrapped). A search that ran past its deadline is reported; a wait for
// the caller's own previous search is not, that search's end being reported in its own request.
HandlerResult searchFailed(Request& r, const Error& cause, Error err) {
    // This tests the request's own context, not the one with the search deadline, so a search that
    // ran out of its 15 seconds goes on to the 500 below.
    if (helpers::IsErrorCausedByCtxError(r.ctx, cause)) return Refuse(499, std::move(err));
    if (!core::Is(cause, ErrPreviousSearchRunning)) requestHub(r)->CaptureException(err);
    return Refuse(500, std::move(err));
}

}  // namespace

EmailRoutes::EmailRoutes(std::shared_ptr<controllers::EmailController> controller,
                         std::shared_ptr<models::repo::email::Repo> repo, log::Logger logger)
    : controller_(std::move(controller)), repo_(std::move(repo)), logger_(std::move(logger)) {}

void EmailRoutes::RegisterFilterRoutes(RouteTable& routes, const Steps& steps) const {
    // A chain stops at its first error, so a request refused by either check never has its body
    // read by saveEmail. No step here identifies a user, and saveEmail uses no user name.
    routes.Add("POST", "/emails", {steps.Rspamd(), steps.ContentType(), Bind(this, &EmailRoutes::saveEmail)});
}

void EmailRoutes::Register(RouteTable& routes, const Steps& steps) const {
    // Identify has to run before the handler: the chain strips the identity headers at its start,
    // and without this step every caller would look nameless. The handlers take the caller's name
    // from that header, not from {accountName}.
    routes.Add("GET", "/accounts/{accountName}/emails",
               {steps.Identify(), steps.Permit(), Bind(this, &EmailRoutes::searchAccountEmails)});
    routes.Add("GET", "/accounts/{accountName}/emails/{emailID}",
               {steps.Identify(), steps.Permit(), Bind(this, &EmailRoutes::getEmail)});
    routes.Add("PUT", "/accounts/{accountName}/emails",
               {steps.Identify(), steps.Permit(), Bind(this, &EmailRoutes::operationWithEmail)});
}

HandlerResult EmailRoutes::saveEmail(ResponseWriter&, Request& r) const {
    if (!controller_) return noController();
    auto ctx = core::Context::WithValue(r.ctx, controllers::kMtaIDContextKey, r.header.Get("MTA-ID"));
    core::MemoryReader noBody({});
    // A request without a body is saved from an empty reader, so the controller always has
    // something to read from.
    auto st = controller_->Save(ctx, r.body ? *r.body : static_cast<core::Reader&>(noBody));
    if (st) return {std::nullopt, 201, std::nullopt};
    Error err = core::Wrap(st.error(), "save message failed");
    // Tested before the capture below, so a caller that went away in the middle of a save raises
    // no report.
    if (helpers::IsErrorCausedByCtxError(r.ctx, err, {core::ErrUnexpectedEOF, models::repo::email::ErrTxEnded}))
        return Refuse(499, err);
    requestHub(r)->CaptureException(err);
    return Refuse(500, err);
}

// The turn covers one search, not the whole request. getEmail may search twice, and if the first
// turn were still held, the second search would wait for its own request until the deadline.
core::Result<models::repo::email::SearchResp> EmailRoutes::search(const core::Context& ctx, const std::string& user,
                                                                 SearchParams& p) const {
    // Declared outside the branch so that the turn lasts until the search has returned; inside it,
    // the turn would end before the search began. If the wait fails, its error is returned and no
    // search runs.
    std::optional<CallerTurns::Turn> turn;
    if (user != kRootUser) turn.emplace(VQ_TRY(turns_->Wait(ctx, user)));
    return repo_->Search(ctx, &p);
}

HandlerResult EmailRoutes::searchAccountEmails(ResponseWriter&, Request& r) const {
    if (!controller_ || !repo_) return noController();
    const auto q = r.Query();
    SearchParams p;
    p.Sender = FirstValue(q, "sender");
    p.Subject = FirstValue(q, "subject");
    p.Reason = FirstValue(q, "reason");
    // This handler has no refusal of its own for a malformed number; the parser is given the
    // parameter's name and the logger.
    p.ReceivedDate = util::ParseInt64(FirstValue(q, "received_date"), "received_date", logger_);
    p.SinceReceivedDate = util::ParseInt64(FirstValue(q, "since"), "since", logger_);
    p.ReceivedDateFrom = util::ParseInt64(FirstValue(q, "received_date_from"), "received_date_from", logger_);
    p.ReceivedDateTo = util::ParseInt64(FirstValue(q, "received_date_to"), "received_date_to", logger_);
    p.Limit = util::ParseInt(FirstValue(q, "limit"), "limit", logger_);
    p.Offset = util::ParseInt(FirstValue(q, "offset"), "offset", logger_);
    p.OrderBy = FirstValue(q, "order_by");
    // Repeated parameters all count here: ids=a&ids=b gives two ids, where FirstValue gives a
    // single value.
    p.EmailIDs = values(q, "ids");
    p.Recipients = values(q, "recipients");

    std::string user = r.header.Get(kUserUIDHeader);
    if (user == kRootUser) {
        // Root may leave this out and then searches across all accounts.
        p.AccountName = FirstValue(q, "account_name");
    } else {
        // No account name would be no filter at all: a nameless caller owns no mail.
        if (user.empty()) return {models::repo::email::ToJson(models::repo::email::SearchResp{}), 200, std::nullopt};
        // An account_name in the query is ignored for such a caller, so it cannot widen the search
        // to another account.
        p.AccountName = user;
    }

    auto [ctx, cancel] = core::Context::WithTimeout(r.ctx, kSearchTimeout);
    auto found = search(ctx, user, p);
    // This ends only the derived context. The request's own is untouched, so searchFailed can
    // still tell whether the caller went away.
    cancel();
    if (!found) return searchFailed(r, found.error(), core::Wrap(found.error(), "failed to select emails"));
    return {models::repo::email::ToJson(*found), 200, std::nullopt};
}

HandlerResult EmailRoutes::getEmail(ResponseWriter&, Request& r) const {
    if (!controller_ || !repo_) return noController();
    std::string id = r.URLParam("emailID");
    if (id.empty()) return Refuse(400, Error::New("missing email id"));

    std::string user = r.header.Get(kUserUIDHeader);
    SearchParams p;
    p.EmailIDs = {id};
    if (user != kRootUser) {
        if (user.empty()) return {std::nullopt, 404, std::nullopt};
        // With this filter another account's e-mail is simply not found, and the caller gets the
        // same 404 as for an id that does not exist.
        p.AccountName = user;
    }
    // One deadline for both of the read's searches.
    auto [ctx, cancel] = core::Context::WithTimeout(r.ctx, kSearchTimeout);
    // Ends the context on each of the returns below, and only then, since the second search still
    // needs it.
    cancelOnExit stop{cancel};
    auto found = search(ctx, user, p);
    if (!found)
        return searchFailed(r, found.error(),
                            core::Wrapf(found.error(), "failed to getEmail email {}", core::ListV(p.EmailIDs)));
    if (found->Items.empty()) return {std::nullopt, 404, std::nullopt};

    auto e = found->Items.front();
    // Letter case does not matter, so raw=TRUE counts, but raw=1 does not.
    bool raw = helpers::Lower(FirstValue(r.Query(), "raw")) == "true";
    // GetMessage is given no user name, so it must come after the search, whose account filter has
    // already matched this e-mail to the caller.
    auto content = controller_->GetMessage(e.ID, raw);
    // No file: a delete or a release that got there after the search commits the rows' removal
    // before it removes the file, so an e-mail that is no longer listed went meanwhile and is
    // answered as one that does not exist. One still listed has lost its file: it cannot be read.
    if (!content && core::Is(content.error(), core::ErrNotExist)) {
        SearchParams again;
        again.EmailIDs = p.EmailIDs;
        again.AccountName = p.AccountName;
        auto still = search(ctx, user, again);
        // Only a search that worked and found nothing proves the removal. If the second search
        // fails, the missing file is reported below as a 500.
        if (still && still->Items.empty()) {
            if (logger_.Enabled(log::Level::Debug))
                logger_.Debug("email was removed meanwhile", {log::String("emailID", e.ID), log::Err(content.error())});
            return {std::nullopt, 404, std::nullopt};
        }
    }
    if (!content) {
        requestHub(r)->CaptureException(content.error());
        logger_.Error("failed to get email body", {log::String("emailID", e.ID), log::Err(content.error())});
        return Refuse(500, content.error());
    }
    e.Body = std::move(content->Body);
    e.Header = std::move(content->Headers);
    e.Raw = std::move(content->RawContent);
    return {models::repo::email::ToJson(e), 200, std::nullopt};
}

// Tallies the outcome of each id and derives the status from the tally. For a delete of 3 ids, no
// failure gives 200, one failure gives 207 with the counts 2, 1 and 3, and three failures give
// 500. Neither controller call gets the request's context, so it is not handed the news that the
// caller went away.
HandlerResult EmailRoutes::operationWithEmail(ResponseWriter&, Request& r) const {
    if (!controller_) return noController();
    const auto q = r.Query();
    const auto& ids = values(q, "ids");
    std::string operation = FirstValue(q, "operation");
    std::string user = r.header.Get(kUserUIDHeader);
    OperationWithEmailResponse resp;
    resp.Total = static_cast<int64_t>(ids.size());

    // Comes before the operation is looked at, so even an unknown one answers 200 when there are
    // no ids. Without this return, the comparison of failures with the total would hold as 0 == 0
    // and answer 500.
    if (ids.empty()) {
        logger_.Warn("there is no email ids in operationWithEmail request");
        return {std::nullopt, 200, std::nullopt};
    }

    if (operation == "delete") {
        for (const auto& id : ids) {
            // A failed id is counted and reported, and the loop goes on, so the remaining ids are
            // still tried.
            if (auto st = controller_->Delete(id, user, user == kRootUser); !st) {
                ++resp.FailItemCount;
                requestHub(r)->CaptureException(st.error());
                logger_.Error("failed to delete email",
                              {log::String("accountName", user), log::String("emailID", id), log::Err(st.error())});
                continue;
            }
            ++resp.SuccessItemCount;
        }
    } else if (operation == "release") {
        auto results = controller_->BatchRelease(user, ids);
        // An error of the batch as a whole answers here, before any tally; errors of single
        // e-mails come inside the results.
        if (!results) {
            if (core::Is(results.error(), controllers::ErrNothingToRelease)) return Refuse(422, results.error());
            return Refuse(500, core::Wrap(results.error(), "failed to release emails"));
        }
        std::optional<Error> blocked;
        for (const auto& res : *results) {
            if (res.Err) {
                logger_.Error("release failed", {log::String("emailId", res.EmailId), log::Err(*res.Err)});
                ++resp.FailItemCount;
                // With several blocked releases the last one's error is kept for the answer.
                if (core::Is(*res.Err, controllers::ErrReleaseBlocked)) blocked = *res.Err;
                continue;
            }
            ++resp.SuccessItemCount;
        }
        // One blocked release decides the whole answer: 429 without counts, even when other
        // e-mails in the batch were released.
        if (blocked) return Refuse(429, *blocked);
    } else {
        return Refuse(400, Error::New(fmt::format("unknown operation '{}' for email", operation)));
    }

    if (resp.FailItemCount == resp.Total)
        return Refuse(500, Error::New(fmt::format("failed to {} all of the {} emails", operation, resp.Total)));
    if (resp.FailItemCount == 0) {
        logger_.Info("operation with email(s) finished successfully",
                     {log::String("operation", operation), log::Int("count", resp.Total)});
        return {std::nullopt, 200, std::nullopt};
    }
    logger_.Error("not all messages has been proceeded",
                  {log::String("operation", operation), log::Int("idsCount", resp.Total),
                   log::Int("successCount", resp.SuccessItemCount)});
    // Returned without an error although some ids failed, because the chain writes no body after
    // an error and the counts would be lost.
    return {resp.ToJson(), 207, std::nullopt};
}

}  // namespace vq::apiserver
