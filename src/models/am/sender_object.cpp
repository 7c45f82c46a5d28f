/*
 * Turns outside input into sender objects in two ways. A type word and an id become an object
 * whose limit can be updated, with its name looked up in the database first. A verdict request
 * becomes a list of edge objects, each carrying the request's recipient count. Input that breaks a
 * rule gives an error and no objects.
 */
#include "models/am/sender_object.h"

#include <fmt/format.h>

#include "db/sql/errors.h"

namespace vq::models::am {

using namespace constants;
using core::Error;
using core::Fail;
using core::Result;
using core::Status;
namespace v1 = activitymonitor::generated::api::v1;

// --- by id, and from a request ---

namespace {

// An object known by id whose name could not be read. The cache is emptied by name, so an
// update without it would leave the old limit cached while reporting success.
class unnamedSenderObject : public senderObject {
public:
    unnamedSenderObject(std::shared_ptr<const Env> env, SoType type, Error nameErr)
        : senderObject(std::move(env), type, ""), nameErr_(std::move(nameErr)) {}
    Status UpdateLimit(const core::Context&, int64_t) override { return Fail(nameErr_); }

private:
    Error nameErr_;
};

}  // namespace

Result<std::unique_ptr<LimitUpdater>> NewTypedSenderObject(std::shared_ptr<const Env> env, const std::string& soType,
                                                           const std::string& id) {
    SoType t = soTypeByName(soType);
    if (t == SoTypeUndefined) return Fail(ErrUnknownSenderObjectType);
    // Copies env rather than moving it, because the normal path still needs it after this lambda
    // is defined.
    auto unnamed = [&](Error err) {
        auto so = std::make_unique<unnamedSenderObject>(env, t, std::move(err));
        so->Id = id;
        return std::unique_ptr<LimitUpdater>(std::move(so));
    };
    auto rd = env->db.read();
    if (!rd) return unnamed(rd.error());
    // Table and column names cannot be bound as parameters, so they come from the checked type;
    // only the id is bound.
    std::string sql = fmt::format("SELECT {} FROM {} WHERE id = ?", NameColumn(t), ObjectTable(t));
    std::optional<std::string> name;
    auto st = (*rd)->QueryRow(core::Context::Background(), sql, id).Scan(name);
    // No row is a definite answer, so the caller gets an error at once. Another read failure says
    // nothing about the object, so it is put off until UpdateLimit.
    if (!st && core::Is(st.error(), db::sql::ErrNoRows)) return Fail(ErrSenderObjectDoesNotExist);
    if (!st) return unnamed(st.error());
    auto so = std::make_unique<senderObject>(env, t, name.value_or(""));
    so->Id = id;
    return std::unique_ptr<LimitUpdater>(std::move(so));
}

Result<std::vector<std::unique_ptr<EdgeSenderObjectAPI>>> TransformRateSoReq(std::shared_ptr<const Env> env,
                                                                             const v1::TessarinReq* req) {
    std::vector<std::unique_ptr<EdgeSenderObjectAPI>> out;
    // A null request succeeds with an empty list, whereas a request without accounts is an error.
    if (!req) return out;
    if (req->Accounts.empty()) return Fail(ErrEmptyAccountsMap);
    if (req->RcptCount <= 0) return Fail(ErrEmptyRecipientCount);
    if (req->RcptCount > kMaxRecipientCount) return Fail(ErrRecipientCountTooLarge);
    // Each sender entry of each account gives one object with the full RcptCount. Two accounts
    // with two entries and none give three objects, the third with an empty address and domain.
    if (req->Forwarded) {
        for (const auto& acc : req->Accounts) {
            if (acc.Name.empty()) return Fail(ErrEmptyAccountName);
            for (const auto& info : acc.SenderInfo)
                out.push_back(NewSenderEmail(env, info.MailFrom.value_or(""), info.DomainName.value_or(""), acc.Name,
                                             req->RcptCount));
            if (acc.SenderInfo.empty()) out.push_back(NewSenderEmail(env, "", "", acc.Name, req->RcptCount));
        }
        return out;
    }
    // The list is not empty here, so after this check front() is the one account.
    if (req->Accounts.size() > 1)
        return Fail(VerdictRequestError(
            fmt::format("{} is wrong accounts list size for the sender email payload", req->Accounts.size())));
    const auto& acc = req->Accounts.front();
    // A script name wins over any sender entries, which are then not looked at; an empty one
    // counts as absent.
    if (req->ScriptName && !req->ScriptName->empty()) {
        out.push_back(NewScript(env, *req->ScriptName, acc.Name, req->RcptCount));
        return out;
    }
    if (acc.SenderInfo.size() > 1)
        return Fail(VerdictRequestError(
            fmt::format("{} is a wrong sender info map size for the sender email payload", acc.SenderInfo.size())));
    std::string domain = acc.SenderInfo.empty() ? "" : acc.SenderInfo.front().DomainName.value_or("");
    if (acc.Name.empty()) return Fail(ErrEmptyAccountName);
    // The address is the request's AuthName, not the entry's MailFrom as in the forwarded case;
    // the entry gives only the domain.
    out.push_back(NewSenderEmail(env, req->AuthName.value_or(""), domain, acc.Name, req->RcptCount));
    return out;
}

}  // namespace vq::models::am
