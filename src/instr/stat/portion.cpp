/*
 * Builds the posted JSON text by copying method and payload into an object, method first, and
 * encoding that.
 */
#include "instr/stat/portion.h"

#include <boost/json/object.hpp>

#include "helpers/json.h"

namespace vq::instr::stat {

core::Result<std::string> EncodePortion(const Portion& p) {
    boost::json::object body;
    body["method"] = p.method;
    body["payload"] = p.payload;
    return helpers::Encode(body, 0, helpers::KeyOrder::AsStored);
}

}  // namespace vq::instr::stat
