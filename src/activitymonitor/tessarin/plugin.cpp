/*
 * Builds a hit from an object's name, the word for its type and the plugin's number.
 */
#include "activitymonitor/tessarin/plugin.h"

namespace vq::activitymonitor::tessarin {

models::PluginResult hitOn(const am::BaseSenderObjectAPI& so, std::string_view plugin, double result) {
    return {so.GetName(), std::string(am::constants::String(so.GetType())), {std::string(plugin), result}};
}

}  // namespace vq::activitymonitor::tessarin
