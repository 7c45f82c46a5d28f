// The activity monitor's enumerations: sender-object kinds with their tables, white/black list
// kinds, limit modes and the periods a sender object loads. Constant data and pure functions:
// any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace vq::models::am::constants {

enum SoType : uint32_t {
    SoTypeUndefined = 0,
    SoTypeAccount = 1,
    SoTypeDomain = 2,
    SoTypeSenderEmail = 3,
    SoTypeScript = 4,
};

// "account", "domain", "sender_email", "script"; any other word is 0.
SoType soTypeByName(std::string_view word);
// The word of a type, "undefined" for any other value.
std::string_view String(SoType t);
bool Supported(SoType t);

// Per type: the object table, its name column and the two aggregate tables; empty for an
// unsupported type.
std::string_view ObjectTable(SoType t);
std::string_view NameColumn(SoType t);
std::string_view DailyTable(SoType t);
std::string_view HourlyTable(SoType t);

enum SoWBListType : uint32_t {
    SoWBListWhitelist = 1,
    SoWBListBlacklist = 2,
};
// "whitelist", "blacklist", "unsupported" for any other value.
std::string_view String(SoWBListType t);
bool Supported(SoWBListType t);

// The most recipients a verdict may count for one message: above what a mail server accepts for
// one message, and low enough that no sum of counts ever comes near the end of int64_t.
inline constexpr int64_t kMaxRecipientCount = 1'000'000;

enum LimitMode : int {
    LimitModeBySender = 1,      // every message counts once
    LimitModeByRecipients = 2,  // every message counts its recipients
};

enum TimePeriod : int64_t {
    PeriodNone = 0,
    PeriodAllTheTime = 1,
    PeriodDaily = 2,
    PeriodHourlyToday = 3,
    PeriodSincePreviousHour = 4,
    PeriodLastHour = 5,
    PeriodMinTimestamp = 6,
};

}  // namespace vq::models::am::constants
