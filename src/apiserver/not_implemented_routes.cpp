/*
 * Builds a route step that owns its copy of the name and refuses every request with 501.
 */
#include "apiserver/not_implemented_routes.h"

namespace vq::apiserver {

Middlewares NotImplemented(std::string name) {
    return [name = std::move(name)](ResponseWriter&, Request&) {
        return Refuse(501, core::Error::New(name + " is not implemented in this build"));
    };
}

}  // namespace vq::apiserver
