// The script, an edge object of a verdict for mail sent by a script of an account, with its
// account; its counts also go to the script-tracking rows under the request's MTA id. Used by
// one thread, as every sender object.
#pragma once

#include <memory>
#include <string>

#include "models/am/account.h"
#include "models/am/edge.h"

namespace vq::models::am {

class Script : public edgeSenderObject {
public:
    Script(std::shared_ptr<const Env> env, std::string scriptName, std::string accountName, int64_t count);

    const BaseSenderObjectAPI* GetParent() const override { return &account_; }
    Account& account() { return account_; }
    const Account& account() const { return account_; }

    core::Status IncrementHamMessages(const core::Context& ctx) override;
    core::Status IncrementSpamMessages(const core::Context& ctx) override;
    core::Result<bool> exist(const core::Context& ctx);
    // The script's row and its account's in one statement; sets both only when both exist.
    core::Result<bool> existAll(const core::Context& ctx, db::ReadSession& rs) override;
    std::unique_ptr<Script> cacheCopy() const;

private:
    core::Status findOrCreate(const core::Context& ctx) override;
    void putInCache(uint64_t epoch) const override;
    // The account's counts are loaded first.
    Chain loadOrder(senderObject* (&out)[kMaxChain]) override;
    Chain chain(senderObject* (&out)[kMaxChain]) override;
    const char* populateFailure() const override { return "script populate failed"; }
    const char* markFailure() const override { return "script: failed to insert or update rate limited record"; }
    void logLimitExceeded(const RateLimitResult& result, int64_t n) const override;
    // The request's MTA id, or the report of its absence.
    std::optional<std::string> mtaID(const core::Context& ctx) const;

    Account account_;
};

std::unique_ptr<Script> NewScript(std::shared_ptr<const Env> env, const std::string& scriptName,
                                  const std::string& accountName, int64_t count);

}  // namespace vq::models::am
