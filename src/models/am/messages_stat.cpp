#include "models/am/messages_stat.h"

namespace vq::models::am {

int64_t MessagesStatItem::GetCount(bool spam, constants::LimitMode mode) const {
    if (mode == constants::LimitModeBySender) return spam ? SpamCountBySenders : HamCountBySenders;
    return spam ? SpamCountByRecipients : HamCountByRecipients;
}

bool MessagesStatItem::IsZero() const { return *this == MessagesStatItem{}; }

MessagesStatItem& MessagesStatItem::operator+=(const MessagesStatItem& o) {
    HamCountBySenders += o.HamCountBySenders;
    SpamCountBySenders += o.SpamCountBySenders;
    HamCountByRecipients += o.HamCountByRecipients;
    SpamCountByRecipients += o.SpamCountByRecipients;
    return *this;
}

MessagesStatItem& MessagesStatItem::operator-=(const MessagesStatItem& o) {
    HamCountBySenders -= o.HamCountBySenders;
    SpamCountBySenders -= o.SpamCountBySenders;
    HamCountByRecipients -= o.HamCountByRecipients;
    SpamCountByRecipients -= o.SpamCountByRecipients;
    return *this;
}

MessagesStatItem MessagesStat::Total() const {
    MessagesStatItem t;
    for (const auto& [k, item] : PeriodStats) t += item;
    return t;
}

MessagesStatItem MessagesStat::Sum() const { return sum && !sum->IsZero() ? *sum : Total(); }

const MessagesStatItem& MessagesStat::GetSum() {
    if (!sum || sum->IsZero()) sum = Total();
    return *sum;
}

}  // namespace vq::models::am
