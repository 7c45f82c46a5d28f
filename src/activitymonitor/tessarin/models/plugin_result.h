// One hit of a verdict plugin: the sender object it is about and the plugin's number. Plain
// value: any thread.
#pragma once

#include <string>

#include "activitymonitor/generated/api/v1/types.h"

namespace vq::activitymonitor::tessarin::models {

struct PluginResult {
    std::string SenderObjectName;
    generated::api::v1::SoTypeEnum SenderObjectType;  // "account", "domain", "sender_email", "script", "undefined"
    generated::api::v1::VPluginResultItem Item;
    friend bool operator==(const PluginResult&, const PluginResult&) = default;
};

}  // namespace vq::activitymonitor::tessarin::models
