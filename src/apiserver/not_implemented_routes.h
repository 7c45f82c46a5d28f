// The refusal of a route whose part the running service was built without (a route group given
// no facade or store answers with it behind the steps it keeps). Stateless; safe from any thread.
#pragma once

#include <string>

#include "apiserver/chain.h"

namespace vq::apiserver {

// A handler that refuses with 501 "<name> is not implemented in this build".
Middlewares NotImplemented(std::string name);

}  // namespace vq::apiserver
