// SQL sums of stored counts that stop at the top of the integer range instead of failing the
// statement. Text fragments only, for string literals; no state, usable from any thread.
#pragma once

// SUM() fails the whole statement on an overflow, and one row of a huge count (an older build
// took any recipient count) would fail every fold and every read that sums it. TOTAL() never
// fails and is exact below 2^53; the cast to an integer saturates. TOTAL() of no values is 0.
#define VQ_SATURATING_SUM(x) "CAST(TOTAL(" x ") AS INTEGER)"
// The same, but NULL over no values as SUM() is, where an all-NULL group must stay NULL (its
// place in an ordering, a caller that tells "none" from 0).
#define VQ_SATURATING_SUM_OR_NULL(x) "CASE WHEN COUNT(" x ") = 0 THEN NULL ELSE " VQ_SATURATING_SUM(x) " END"
// An upsert's "c = c + excluded.c": an overflowing "+" turns into a real, which MIN() brings
// back to the largest integer.
#define VQ_SATURATING_ADD(c) c " = MIN(" c " + excluded." c ", 9223372036854775807)"
