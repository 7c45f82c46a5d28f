/*
 * Checks that VQ_TRY yields the value of a successful call by moving it, and on failure returns
 * the error from the enclosing function at once. The helpers chain steps whose outcome is set by
 * flags; the global counters stepsRun and Tracked::copies then show how far a chain got and
 * whether a value was copied.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/result.h"

using namespace vq::core;

namespace {
const Error ErrStep = Error::Fixed("step failed");

// Counts copies so that a test can tell that VQ_TRY hands its value on by moving it.
struct Tracked {
    static inline int copies = 0;
    std::string v;
    explicit Tracked(std::string s) : v(std::move(s)) {}
    Tracked(const Tracked& o) : v(o.v) { ++copies; }
    Tracked(Tracked&&) = default;
};

Result<std::unique_ptr<int>> makePtr(bool ok) {
    if (!ok) return Fail(ErrStep);
    return std::make_unique<int>(7);
}
Result<Tracked> makeTracked() { return Tracked("payload"); }
Status step(bool ok) { return ok ? Ok() : Fail(Error::Wrap(ErrStep, "inner")); }

int stepsRun = 0;
Result<int> useAll(bool ptrOk, bool stepOk) {
    // A unique_ptr cannot be copied, so this compiles only if VQ_TRY moves.
    std::unique_ptr<int> p = VQ_TRY(makePtr(ptrOk));
    ++stepsRun;
    VQ_TRY(step(stepOk));
    ++stepsRun;
    Tracked t = VQ_TRY(makeTracked());
    // 7 plus the 7 letters of "payload" gives the 14 that the callers check.
    return *p + static_cast<int>(t.v.size());
}
Status statusOnly(bool stepOk) {
    VQ_TRY(step(stepOk));
    int n = VQ_TRY(useAll(true, true));
    return n == 14 ? Ok() : Fail("wrong sum");
}
}  // namespace

TEST(Try, YieldsValuesAndReturnsTheFirstErrorUnchanged) {
    stepsRun = 0;
    Tracked::copies = 0;
    auto r = useAll(true, true);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, 14);
    EXPECT_EQ(stepsRun, 2);
    EXPECT_EQ(Tracked::copies, 0);

    stepsRun = 0;
    r = useAll(false, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(stepsRun, 0);  // nothing after the failed step ran
    EXPECT_EQ(r.error(), ErrStep);

    // stepsRun is still 0 after the previous call, so it needs no reset here.
    r = useAll(true, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(stepsRun, 1);
    EXPECT_EQ(r.error().Message(), "inner: step failed");
    EXPECT_TRUE(Is(r.error(), ErrStep));

    EXPECT_TRUE(statusOnly(true));
    auto s = statusOnly(false);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrStep));
}
