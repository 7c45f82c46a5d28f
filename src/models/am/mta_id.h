// The MTA's message id that a request carries in its context (the "MTA-ID" header, empty when
// the header is missing), for the script-tracking rows of the counts. Plain functions of a
// context: any thread.
#pragma once

#include <optional>
#include <string>

#include "core/context.h"

namespace vq::models::am {

// The one context key of the MTA message id.
inline constexpr const char* mtaIDContextKey = "mta-id";
core::Context WithMTAID(const core::Context& parent, std::string mtaID);
// The value when one is present; an empty text counts as present.
std::optional<std::string> MTAIDFromContext(const core::Context& ctx);

}  // namespace vq::models::am
