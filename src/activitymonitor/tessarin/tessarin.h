// The verdict chain: the configured plugins in their fixed order, run over a message's sender
// objects, and the ham count that follows. Built once and read-only afterwards: Analyze may be
// called from any number of threads at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "activitymonitor/generated/api/v1/types.h"
#include "activitymonitor/tessarin/plugin.h"
#include "core/context.h"
#include "core/result.h"
#include "instr/log/log.h"

namespace vq::activitymonitor::tessarin {

namespace v1 = generated::api::v1;

class Tessarin {
public:
    Tessarin(std::shared_ptr<const am::Env> env, std::vector<std::unique_ptr<Plugin>> plugins);

    // The hits per sender object. Outgoing mail (any direction but "in") is counted as ham for
    // every edge object; incoming mail is only checked against the recipient white list. The
    // context reaches the plugins and counters unchanged and carries "mta-id".
    core::Result<v1::TessarinResponse> Analyze(const core::Context& ctx, const v1::TessarinReq& req) const;

    // The chain's plugins in the order they run.
    const std::vector<std::unique_ptr<Plugin>>& plugins() const { return plugins_; }

private:
    core::Result<v1::TessarinResponse> analyzeOutgoing(const core::Context& ctx, const v1::TessarinReq& req) const;
    core::Result<v1::TessarinResponse> analyzeIncoming(const core::Context& ctx, const v1::TessarinReq& req) const;

    std::shared_ptr<const am::Env> env_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    instr::log::Logger logger_;
};

// The hits of the result lists grouped per object (type and name), in list order within each
// object; objects in no defined order, none for no hits.
v1::TessarinResponse mergePluginResults(std::vector<Hits> results);

// The chain of the configured names (`tessarin.plugins`): exact names, a repeated name taken
// once, run in the order whitelist, rate, spbl, pbl, age, burst whatever the order given. An
// unknown name is the error "unknown tessarin plugin name %q"; the rate plugin needs
// deps.notifier.
core::Result<std::unique_ptr<Tessarin>> NewTessarin(const std::vector<std::string>& names, PluginDeps deps);

}  // namespace vq::activitymonitor::tessarin
