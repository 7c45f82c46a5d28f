// The small routes over other parts of the service: rspamd's executable-attachment filter
// switch, the server's and one account's daily incoming-mail statistics, and whether incoming
// filtration is on. Built once, then only read: the handlers run on many request threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiserver/chain.h"
#include "apiserver/http.h"
#include "apiserver/route_table.h"
#include "apiserver/steps.h"
#include "core/result.h"
#include "instr/log/log.h"
#include "models/incoming/config.h"
#include "models/stats.h"
#include "rspamd/client.h"

namespace vq::apiserver {

// The daily incoming totals, newest day first (models::GetDailyStats in the service).
using DailyStatsReader = std::function<core::Result<std::vector<models::DailyStats>>(
    int days, bool withDomains, bool withAccounts, const std::optional<std::string>& accountName)>;

// The largest filter-switch body taken; a larger one is refused before it is read whole.
inline constexpr size_t kFilterSettingsBodyLimit = 64 * 1024;
// The one field of the filter-switch body: JSON member, XML element and form field alike.
inline constexpr const char* kAllowExecutablesField = "allow_windows_executable_attachments";
// Days of statistics when "since_days" is absent or empty.
inline constexpr int kDefaultSinceDays = 7;

// The filter-switch body by its declared content type: JSON ("application/json",
// "text/javascript"), XML ("application/xml", "text/xml") or a URL-encoded form
// ("application/x-www-form-urlencoded"); parameters after ";" do not count. Any other type, or
// none, is an error, and so is a malformed body. XML keeps the predefined entities and character
// references only: a document with a type declaration (and so with entities of its own) is
// refused.
core::Result<rspamd::FilteringSettings> DecodeFilteringSettings(std::string_view contentType, std::string_view body);

class SmallRoutes {
public:
    // A route whose collaborator is missing answers 501: the filter switch without rspamd, the
    // statistics without dailyStats, the incoming state without incoming.
    SmallRoutes(std::shared_ptr<rspamd::Client> rspamd, DailyStatsReader dailyStats,
                std::shared_ptr<models::incoming::ConfigManager> incoming, instr::log::Logger logger);

    // The routes point at this object, which must outlive the router.
    void Register(RouteTable& routes, const Steps& steps) const;

    HandlerResult getRspamdFilterSettings(ResponseWriter& w, Request& r) const;
    HandlerResult updateRspamdFilterSettings(ResponseWriter& w, Request& r) const;
    HandlerResult getServerRspamdIncomingStats(ResponseWriter& w, Request& r) const;
    HandlerResult getRspamdIncomingStats(ResponseWriter& w, Request& r) const;
    HandlerResult isIncomingEnabled(ResponseWriter& w, Request& r) const;

private:
    std::shared_ptr<rspamd::Client> rspamd_;
    DailyStatsReader dailyStats_;
    std::shared_ptr<models::incoming::ConfigManager> incoming_;
    instr::log::Logger logger_;
};

}  // namespace vq::apiserver
