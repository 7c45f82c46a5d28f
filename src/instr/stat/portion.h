// One statistics message: the method name of the source it comes from and that source's
// payload. A plain value; copies may be used from any thread.
#pragma once

#include <string>

#include <boost/json/array.hpp>

#include "core/result.h"

namespace vq::instr::stat {

struct Portion {
    // Names the message; the pusher refuses a portion without one.
    std::string method;
    // The samples. Records are objects whose members stand in their fields' order, and maps
    // have their keys sorted: the body is written with the members as stored.
    boost::json::array payload;
};

// The body sent for a portion: {"method": ..., "payload": [...]}.
core::Result<std::string> EncodePortion(const Portion& p);

}  // namespace vq::instr::stat
