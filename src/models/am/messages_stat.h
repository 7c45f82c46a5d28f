// The ham and spam counts of one sender object for one period: per-hour or per-day entries and
// their total. Plain values, used by one task at a time; a MessagesStat handed out by the
// daily-aggregation cache is shared and const (its total is computed before it is shared).
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "models/am/constants/constants.h"

namespace vq::models::am {

struct MessagesStatItem {
    int64_t HamCountBySenders = 0;
    int64_t SpamCountBySenders = 0;
    int64_t HamCountByRecipients = 0;
    int64_t SpamCountByRecipients = 0;

    // The spam or ham count of a mode: by senders in mode 1, by recipients otherwise.
    int64_t GetCount(bool spam, constants::LimitMode mode) const;
    bool IsZero() const;
    // Saturating at the ends of int64_t: a request's recipient count is the client's own number,
    // and a sum past the range must stay past every limit rather than wrap round below them.
    MessagesStatItem& operator+=(const MessagesStatItem& o);
    MessagesStatItem& operator-=(const MessagesStatItem& o);
    friend bool operator==(const MessagesStatItem&, const MessagesStatItem&) = default;
};

// a + b, held at the ends of int64_t instead of wrapping round.
int64_t SaturatingAdd(int64_t a, int64_t b);

struct MessagesStat {
    // Unix seconds of the day (00:00 UTC) or of the hour, to its counts.
    std::map<int64_t, MessagesStatItem> PeriodStats;
    std::optional<MessagesStatItem> sum;

    // The total; when absent or all zero it is first set to the total of the entries.
    const MessagesStatItem& GetSum();
    // The same value without storing it, for readers of a value that others may read too.
    MessagesStatItem Sum() const;
    MessagesStatItem Total() const;
};

}  // namespace vq::models::am
