/*
 * Maps each sender-object type to its word, tables and name column through one static table, and
 * names the white/black list kinds. Every lookup by type goes through a range check first, so an
 * unsupported value yields a fallback text.
 */
#include "models/am/constants/constants.h"

namespace vq::models::am::constants {

namespace {

struct TypeRow {
    std::string_view word, table, nameColumn, daily, hourly;
};

// Row order is the enum order: SoTypeDomain (2) reads index 1, so reordering rows would send
// queries to another type's tables.
const TypeRow kTypes[] = {
    {"account", "so_accounts", "account_name", "so_accounts_stat_daily", "so_accounts_stat_hourly"},
    {"domain", "so_domains", "domain_name", "so_domains_stat_daily", "so_domains_stat_hourly"},
    {"sender_email", "so_sender_emails", "sender_email", "so_sender_emails_stat_daily", "so_sender_emails_stat_hourly"},
    {"script", "so_scripts", "script_name", "so_scripts_stat_daily", "so_scripts_stat_hourly"},
};

const TypeRow* row(SoType t) { return Supported(t) ? &kTypes[t - 1] : nullptr; }

}  // namespace

SoType soTypeByName(std::string_view word) {
    // A fifth type needs this bound raised along with the upper limit in Supported.
    for (uint32_t i = 0; i < 4; ++i)
        if (kTypes[i].word == word) return static_cast<SoType>(i + 1);
    return SoTypeUndefined;
}

std::string_view String(SoType t) { return row(t) ? row(t)->word : "undefined"; }
bool Supported(SoType t) { return t >= SoTypeAccount && t <= SoTypeScript; }
std::string_view ObjectTable(SoType t) { return row(t) ? row(t)->table : ""; }
std::string_view NameColumn(SoType t) { return row(t) ? row(t)->nameColumn : ""; }
std::string_view DailyTable(SoType t) { return row(t) ? row(t)->daily : ""; }
std::string_view HourlyTable(SoType t) { return row(t) ? row(t)->hourly : ""; }

std::string_view String(SoWBListType t) {
    switch (t) {
        case SoWBListWhitelist: return "whitelist";
        case SoWBListBlacklist: return "blacklist";
    }
    // Reached by 0 or any other number cast to the enum.
    return "unsupported";
}
bool Supported(SoWBListType t) { return t == SoWBListWhitelist || t == SoWBListBlacklist; }

}  // namespace vq::models::am::constants
