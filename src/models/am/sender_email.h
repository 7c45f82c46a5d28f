// The sender e-mail, an edge object of a verdict, with its domain and account: an address (or
// "<account>:<domain>:UNMANAGED" for a sender without one) whose row keeps the domain and
// account it was first created under. Used by one thread, as every sender object.
#pragma once

#include <memory>
#include <string>

#include "models/am/domain.h"
#include "models/am/edge.h"

namespace vq::models::am {

class SenderEmail : public edgeSenderObject {
public:
    SenderEmail(std::shared_ptr<const Env> env, std::string address, std::string domainName, std::string accountName,
                int64_t count);

    const BaseSenderObjectAPI* GetParent() const override { return &domain_; }
    Domain& domain() { return domain_; }
    const Domain& domain() const { return domain_; }

    core::Status IncrementHamMessages(const core::Context& ctx) override;
    core::Status IncrementSpamMessages(const core::Context& ctx) override;
    core::Result<bool> exist(const core::Context& ctx);
    core::Result<bool> exist(const core::Context& ctx, db::ReadSession& rs);
    // The rows of the address, its domain and its account in one statement; sets the three
    // objects only when all three exist, as the three exist calls in turn would.
    core::Result<bool> existAll(const core::Context& ctx, db::ReadSession& rs) override;
    // A private copy for or from the cache: identity only, Count 0.
    std::unique_ptr<SenderEmail> cacheCopy() const;

private:
    core::Status findOrCreate(const core::Context& ctx) override;
    void putInCache(uint64_t epoch) const override;
    Chain loadOrder(senderObject* (&out)[kMaxChain]) override { return chain(out); }
    Chain chain(senderObject* (&out)[kMaxChain]) override;
    const char* populateFailure() const override { return "se populate failed"; }
    const char* markFailure() const override { return "sender email: failed to insert or update rate limited record"; }
    void logLimitExceeded(const RateLimitResult& result, int64_t n) const override;

    Domain domain_;
};

// A cached copy for the address when there is one for this account, else a new object.
std::unique_ptr<SenderEmail> NewSenderEmail(std::shared_ptr<const Env> env, const std::string& address,
                                            const std::string& domainName, const std::string& accountName,
                                            int64_t count);

}  // namespace vq::models::am
