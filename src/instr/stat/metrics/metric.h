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

// The identity a source stamps its samples with: the given record, else the process-wide one
// at each use (start-up replaces it after the sources exist).
inline std::shared_ptr<environment::Environment> identityOf(const std::shared_ptr<environment::Environment>& given) {
    return given ? given : environment::Instance();
}

}  // namespace vq::instr::stat::metrics
