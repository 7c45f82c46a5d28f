// Writes a response object as the body: JSON indented by four spaces, members sorted, "<", ">"
// and "&" escaped. It sets no status and no header; the chain has done that already.
#pragma once

#include <boost/json/value.hpp>

#include "apiserver/http.h"

namespace vq::apiserver {

// The service's JSON encoding of a value with the given indentation (compact when <= 0).
core::Result<std::string> EncodeJSON(const boost::json::value& v, int indent);

class jsonResponder {
public:
    explicit jsonResponder(ResponseWriter& w) : w_(w) {}
    // The encoded value, or the encoding error.
    core::Result<std::string> Encode(const boost::json::value& v) const;
    // On an encoding error: reported, logged as "error encoding response", answered as a plain
    // 500 (only a newline is added when the status is already out). A failed write is logged
    // as "error writing response".
    void Write(const boost::json::value& v);

private:
    ResponseWriter& w_;
};

inline jsonResponder NewJsonResponder(ResponseWriter& w) { return jsonResponder(w); }

}  // namespace vq::apiserver
