// The domain sender object with its account: found or created by its name (an unmanaged
// domain is named after its account). Used by one thread, as every sender object.
#pragma once

#include <memory>
#include <string>

#include "models/am/account.h"

namespace vq::models::am {

// The domain's name: "<account>:UNMANAGED" for a sender without a domain.
std::string domainDisplayName(const std::string& accountName, const std::string& domainName);
// The name part of an object without a name of its own ("UNMANAGED").
inline constexpr const char* kUnmanaged = "UNMANAGED";

class Domain : public senderObject {
public:
    Domain(std::shared_ptr<const Env> env, std::string accountName, std::string domainName);
    const BaseSenderObjectAPI* GetParent() const override { return &account_; }
    Account& account() { return account_; }
    const Account& account() const { return account_; }
    core::Status populate(const core::Context& ctx);
    core::Result<bool> exist(const core::Context& ctx);
    core::Result<bool> exist(const core::Context& ctx, db::ReadSession& rs);
    Domain cacheCopy() const;

private:
    Account account_;
};

Domain NewDomain(std::shared_ptr<const Env> env, const std::string& accountName, const std::string& domainName);

}  // namespace vq::models::am
