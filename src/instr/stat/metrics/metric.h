// A metric source: the method name of its statistics message and the samples gathered since
// the last call. Payload is called by the collector's task only.
#pragma once

#include <memory>
#include <string>

#include <boost/json/array.hpp>

#include "core/result.h"
#include "instr/stat/environment/environment.h"

namespace vq::instr::stat::metrics {

class Metric {
public:
    virtual ~Metric() = default;
    virtual std::string Method() const = 0;
    // The samples to send now; an empty list means nothing to send.
    virtual core::Result<boost::json::array> Payload() = 0;
};

}  // namespace vq::instr::stat::metrics
