// The one way the routes read a JSON body into a record: the body's first JSON value counts,
// whatever follows it. A route that bounds its body reads the whole of it first, so that a body
// beyond the bound is refused even when its first value ends early. Called on the request's
// own thread.
#pragma once

#include <cstddef>
#include <optional>

#include "apiserver/http.h"
#include "core/io.h"
#include "core/result.h"
#include "helpers/json.h"

namespace vq::apiserver {

// Reads the body (an absent one reads as empty) into out; the error is the reader's, the JSON
// decoder's or the record's, unwrapped. With a limit, a longer body fails with "http: request
// body too large".
template <typename T>
core::Status DecodeBody(Request& r, T& out, std::optional<size_t> limit = std::nullopt) {
    core::MemoryReader none({});
    core::Reader& body = r.body ? *r.body : static_cast<core::Reader&>(none);
    std::optional<std::string> whole;
    std::optional<core::MemoryReader> held;
    if (limit) {
        whole = VQ_TRY(ReadAll(body, *limit));
        held.emplace(*whole);
    }
    auto v = VQ_TRY(helpers::DecodeFirstValue(held ? static_cast<core::Reader&>(*held) : body));
    using helpers::ReadValue;  // records read through their own, found by argument lookup
    return ReadValue(v, "", out);
}

}  // namespace vq::apiserver
