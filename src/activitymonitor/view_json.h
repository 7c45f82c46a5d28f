// JSON forms of the statistics tree and of the limit, white-list switch and server-defaults
// bodies of the administrator's activity routes. Members are written in the records' order; a
// children list the view never filled is null. Readers follow the service's JSON rules (exact
// names first, then without regard to case; integers only as whole numbers in range).
// Pure functions: any thread.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "activitymonitor/generated/api/v1/types.h"
#include "core/result.h"

namespace vq::activitymonitor::generated::api::v1 {

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const SenderEmailSO& o);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const DomainSO& o);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ScriptSO& o);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const AccountSO& o);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const SOLimit& o);
// "whitelisted" is left out when absent.
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const SOWhitelisted& o);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const LimitsDefault& o);

core::Status ReadValue(const boost::json::value& v, std::string_view field, SOLimit& out);
// An absent and a null "whitelisted" both leave it empty.
core::Status ReadValue(const boost::json::value& v, std::string_view field, SOWhitelisted& out);
core::Status ReadValue(const boost::json::value& v, std::string_view field, LimitsDefault& out);

}  // namespace vq::activitymonitor::generated::api::v1
