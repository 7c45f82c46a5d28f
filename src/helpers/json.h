// JSON encoding in the form the service's peers expect: members sorted by name, "<", ">" and
// "&" written as \u escapes, indentation of `indent` spaces per level (compact when <= 0).
// Pure function, safe from any thread.
#pragma once

#include <string>

#include <boost/json/value.hpp>

namespace vq::helpers {

std::string Encode(const boost::json::value& v, int indent);

}  // namespace vq::helpers
