// JSON forms of the activity API's wire records: readers of the verdict request and of the
// white-list change items, writers of the verdict answer, the white-list listing and the
// request (for the debug log). Keys are written in the records' order; optional fields are left
// out when absent, other absent lists written as null; numbers in their shortest exact form.
// Readers match keys exactly, else without regard to case, ignore unknown keys and refuse
// fractions for integers. The ReadValue overloads live in the records' own namespace so that
// the JSON kit's member readers find them for nested records. Pure functions: any thread.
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
core::Status ReadValue(const boost::json::value& v, std::string_view field, WhitelistPostReq& out);

boost::json::value ToJson(const TessarinReq& req);
// "tessarin" is an empty array, never null, when nothing hit.
boost::json::value ToJson(const TessarinResponse& resp);
// An empty object when both lists are empty.
boost::json::value ToJson(const WhitelistGetResp& resp);

}  // namespace vq::activitymonitor::generated::api::v1

namespace vq::activitymonitor {

// The request of a `u` value: none for JSON null, the JSON kit's error for anything that does
// not read as a request.
core::Result<std::optional<generated::api::v1::TessarinReq>> ParseTessarinReq(std::string_view json);

}  // namespace vq::activitymonitor
