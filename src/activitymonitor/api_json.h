// JSON readers of the verdict request's wire records. The ReadValue overloads live in the
// records' own namespace so that the JSON kit's member readers find them for nested records.
// Pure functions: any thread.
#pragma once

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "activitymonitor/generated/api/v1/types.h"
#include "core/result.h"

namespace vq::activitymonitor::generated::api::v1 {

core::Status ReadValue(const boost::json::value& v, std::string_view field, SenderInfo& out);
core::Status ReadValue(const boost::json::value& v, std::string_view field, AccountInfo& out);
core::Status ReadValue(const boost::json::value& v, std::string_view field, TessarinReq& out);

}  // namespace vq::activitymonitor::generated::api::v1

namespace vq::activitymonitor {

// The request of a `u` value: none for JSON null, the JSON kit's error for anything that does
// not read as a request.
core::Result<std::optional<generated::api::v1::TessarinReq>> ParseTessarinReq(std::string_view json);

}  // namespace vq::activitymonitor
