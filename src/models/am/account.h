// The account sender object: the top of every chain, found or created by its name. Used by one
// thread, as every sender object.
#pragma once

#include <memory>
#include <string>

#include "models/am/base.h"

namespace vq::models::am {

class Account : public senderObject {
public:
    Account(std::shared_ptr<const Env> env, std::string name);
    core::Status populate(const core::Context& ctx);
    core::Result<bool> exist(const core::Context& ctx);
    core::Result<bool> exist(const core::Context& ctx, db::ReadSession& rs);
    Account cacheCopy() const;
};

}  // namespace vq::models::am
