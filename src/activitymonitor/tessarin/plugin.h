// The interface of the verdict plugins and what the chain hands them when it builds them.
// Plugins keep no per-request state: Do may be called from any number of threads at once, each
// call with the request's own edge objects.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "activitymonitor/tessarin/models/plugin_result.h"
#include "core/context.h"
#include "core/result.h"
#include "models/am/sender_object.h"
#include "notifications/notifier.h"

namespace vq::activitymonitor::tessarin {

namespace am = vq::models::am;

using Edges = std::vector<std::unique_ptr<am::EdgeSenderObjectAPI>>;
using Hits = std::vector<models::PluginResult>;

// Lends something of the request's to every edge for as long as it lives, and takes it back
// from each at its end, however the verdict ends.
template <typename Lend>
class LentToEdges {
public:
    LentToEdges(const Edges& edges, Lend lend) : edges_(edges), lend_(std::move(lend)) {
        for (const auto& e : edges_) lend_(e, true);
    }
    ~LentToEdges() {
        for (const auto& e : edges_) lend_(e, false);
    }
    LentToEdges(const LentToEdges&) = delete;
    LentToEdges& operator=(const LentToEdges&) = delete;

private:
    const Edges& edges_;
    Lend lend_;
};

inline constexpr std::string_view kSenderSide = "sender";
inline constexpr std::string_view kRecipientSide = "recipient";

class Plugin {
public:
    virtual ~Plugin() = default;
    // The hits on the message's edge objects (and their parents) for one side of the white
    // list; the chain always passes "sender". The edges are loaded as the plugin needs.
    virtual core::Result<Hits> Do(const core::Context& ctx, const Edges& edges, std::string_view side) = 0;
    // The plugin's configuration name.
    virtual std::string_view Name() const = 0;
};

struct PluginDeps {
    std::shared_ptr<const am::Env> env;
    // Where the rate plugin's notices go; required when the chain has the rate plugin.
    notifications::Notifier* notifier = nullptr;
    // Where faults that do not fail the verdict are reported; the process's crash-report hub
    // when empty.
    std::function<void(const core::Error&)> report;
};

// One hit on an object.
models::PluginResult hitOn(const am::BaseSenderObjectAPI& so, std::string_view plugin, double result);

// Calls fn for the edge, then for its parents from the top down: the account, then the domain.
template <typename F>
void forEdgeAndParents(const am::BaseSenderObjectAPI& edge, F&& fn) {
    fn(edge);
    const am::BaseSenderObjectAPI* parents[4];
    size_t n = 0;
    for (const auto* p = edge.GetParent(); p && n < std::size(parents); p = p->GetParent()) parents[n++] = p;
    while (n > 0) fn(*parents[--n]);
}

}  // namespace vq::activitymonitor::tessarin
