/*
 * Keeps ham and spam counts in arithmetic that stops at the ends of int64_t. The compound
 * operators apply two saturating helpers field by field, and totals are built from those
 * operators, so summing many entries can't wrap round either.
 */
#include "models/am/messages_stat.h"

#include <limits>

namespace vq::models::am {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();

void addTo(int64_t& a, int64_t b) {
    // The builtin leaves the wrapped value in a, so it must be replaced; a sum overflows only when
    // both signs agree, so b's sign picks the end.
    if (__builtin_add_overflow(a, b, &a)) a = b > 0 ? kMax : kMin;
}

void subtractFrom(int64_t& a, int64_t b) {
    // Taking away a negative number can only overflow upwards: kMax - (-1) stays kMax.
    if (__builtin_sub_overflow(a, b, &a)) a = b < 0 ? kMax : kMin;
}

}  // namespace

int64_t SaturatingAdd(int64_t a, int64_t b) {
    addTo(a, b);
    return a;
}

int64_t MessagesStatItem::GetCount(bool spam, constants::LimitMode mode) const {
    if (mode == constants::LimitModeBySender) return spam ? SpamCountBySenders : HamCountBySenders;
    return spam ? SpamCountByRecipients : HamCountByRecipients;
}

bool MessagesStatItem::IsZero() const { return *this == MessagesStatItem{}; }

MessagesStatItem& MessagesStatItem::operator+=(const MessagesStatItem& o) {
    addTo(HamCountBySenders, o.HamCountBySenders);
    addTo(SpamCountBySenders, o.SpamCountBySenders);
    addTo(HamCountByRecipients, o.HamCountByRecipients);
    addTo(SpamCountByRecipients, o.SpamCountByRecipients);
    return *this;
}

MessagesStatItem& MessagesStatItem::operator-=(const MessagesStatItem& o) {
    subtractFrom(HamCountBySenders, o.HamCountBySenders);
    subtractFrom(SpamCountBySenders, o.SpamCountBySenders);
    subtractFrom(HamCountByRecipients, o.HamCountByRecipients);
    subtractFrom(SpamCountByRecipients, o.SpamCountByRecipients);
    return *this;
}

MessagesStatItem MessagesStat::Total() const {
    MessagesStatItem t;
    for (const auto& [k, item] : PeriodStats) t += item;
    return t;
}

// A zero sum falls through to the entries: the all-time period is stored with one and relies on
// this.
MessagesStatItem MessagesStat::Sum() const { return sum && !sum->IsZero() ? *sum : Total(); }

const MessagesStatItem& MessagesStat::GetSum() {
    if (!sum || sum->IsZero()) sum = Total();
    return *sum;
}

}  // namespace vq::models::am
