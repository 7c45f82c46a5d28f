// A dependency that a component cannot work without. A missing one is a fault of whoever built
// the component, so it is reported at once, by name, rather than as a null dereference later.
// Safe from any thread.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace vq::core {

template <typename P>
P Required(P p, std::string_view what) {
    if (!p) {
        std::fprintf(stderr, "missing dependency: %.*s\n", static_cast<int>(what.size()), what.data());
        std::abort();
    }
    return p;
}

}  // namespace vq::core
