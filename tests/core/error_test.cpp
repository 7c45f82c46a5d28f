/*
 * Checks how core errors build their text and keep their identity as they are wrapped, joined or
 * given a cause. The helpers pass errors up through VQ_TRY, so the first two tests also cover the
 * way a Result or Status hands its error to the caller. Text and identity are checked apart, since
 * errors with equal text need not match and a match need not show in the text.
 */
#include <gtest/gtest.h>

#include "core/error.h"
#include "core/required.h"
#include "core/result.h"

using namespace vq::core;

namespace {
const Error ErrSentinel = Error::Fixed("sentinel");

Result<int> failing() { return Fail(Error::Wrap(ErrSentinel, "inner")); }
Result<int> outer() {
    // The failed call makes VQ_TRY return from outer here, so the addition is not reached.
    int v = VQ_TRY(failing());
    return v + 1;
}
Status okStep() { return Ok(); }
Status chain() {
    VQ_TRY(okStep());
    return Fail(Error::Sys("open", "/nope", ENOENT));
}
}  // namespace

TEST(Error, WrapKeepsIdentityAndText) {
    auto r = outer();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "inner: sentinel");
    EXPECT_TRUE(Is(r.error(), ErrSentinel));
    EXPECT_FALSE(Is(r.error(), ErrNotExist));
    auto w = Error::Wrap(r.error(), "failed to init DB connection");
    EXPECT_EQ(w.Message(), "failed to init DB connection: inner: sentinel");
    EXPECT_TRUE(Is(w, ErrSentinel));
}

TEST(Error, PlatformNotExistMatchesThroughWrapAndJoin) {
    auto s = chain();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "open /nope: No such file or directory");
    EXPECT_TRUE(Is(Error::Wrap(s.error(), "ctx"), ErrNotExist));
    EXPECT_FALSE(Is(Error::Sys("open", "/x", EACCES), ErrNotExist));
    EXPECT_TRUE(Is(Error::Sys("open", "/x", EACCES), ErrPermission));
    // ENOENT sits in the second member, so Is has to look past the first one to find ErrNotExist.
    auto j = Error::Join({Error::New("a"), Error::Sys("stat", "/y", ENOENT)});
    EXPECT_EQ(j.Message(), "a\nstat /y: No such file or directory");
    EXPECT_TRUE(j.IsJoined());
    EXPECT_TRUE(Is(j, ErrNotExist));
}

TEST(Error, DistinctFixedValuesWithSameTextDoNotMatch) {
    // A comparison by text would make these two match; identity comes from the separate Fixed
    // calls.
    auto a = Error::Fixed("same");
    auto b = Error::Fixed("same");
    EXPECT_FALSE(Is(a, b));
    EXPECT_TRUE(Is(a, a));
}

TEST(Error, WrapfFormatsTheContextAndKeepsTheCause) {
    auto base = Error::Sys("stat", "/q/env", ENOENT);
    auto w = Wrapf(base, "failed to stat file {} ({} tries)", "/q/env", 2);
    EXPECT_EQ(w.Message(), "failed to stat file /q/env (2 tries): stat /q/env: No such file or directory");
    EXPECT_TRUE(Is(w, ErrNotExist));
    ASSERT_EQ(w.Causes().size(), 1u);
    EXPECT_EQ(w.Causes().front(), base);
    // A context with a separator of its own stays as written.
    EXPECT_EQ(Wrapf(ErrSentinel, "postfix release: {}", "RCPT TO").Message(), "postfix release: RCPT TO: sentinel");
}

TEST(Error, WrapWithASeparatorKeepsTheCause) {
    auto base = Error::Sys("getsockopt", "fd", EBADF);
    auto w = Wrap(base, "error getting PEERCRED", " - ");
    EXPECT_EQ(w.Message(), "error getting PEERCRED - getsockopt fd: Bad file descriptor");
    // The number must be readable on the wrapper itself, without walking down to the cause.
    EXPECT_EQ(w.Errno(), EBADF);
    ASSERT_EQ(w.Causes().size(), 1u);
    EXPECT_EQ(w.Causes().front(), base);
}

TEST(Error, WithCauseIsTheFixedValueAndKeepsTheCause) {
    const Error other = Error::Fixed("other");
    auto cause = Error::Wrap(Error::Sys("open", "/k", ENOENT), "read key");
    auto e = Error::WithCause(ErrSentinel, cause);
    EXPECT_EQ(e.Message(), "sentinel: read key: open /k: No such file or directory");
    EXPECT_TRUE(Is(e, ErrSentinel));
    EXPECT_TRUE(Is(e, ErrNotExist));
    EXPECT_FALSE(Is(e, other));
    // The cause is the one chain to follow; the fixed value is not a second cause.
    ASSERT_EQ(e.Causes().size(), 1u);
    EXPECT_EQ(e.Causes().front(), cause);
    // Identity survives further wrapping, and an explicit text replaces only the text.
    EXPECT_TRUE(Is(Error::Wrap(e, "outer"), ErrSentinel));
    auto t = Error::WithCauseText(ErrSentinel, other, "custom text");
    EXPECT_EQ(t.Message(), "custom text");
    EXPECT_TRUE(Is(t, ErrSentinel));
    // The message no longer mentions other, yet it is still found as the cause.
    EXPECT_TRUE(Is(t, other));
    // Building t must leave the shared ErrSentinel without a cause, as it is used by several
    // tests.
    EXPECT_FALSE(Is(ErrSentinel, other));
}

TEST(Required, AMissingDependencyStopsAtOnceByName) {
    auto given = std::make_shared<int>(7);
    EXPECT_EQ(vq::core::Required(given, "a number"), given);
    // EXPECT_DEATH runs the call in a child process, so the abort does not end the test program,
    // and it looks for the text in what the child wrote to stderr.
    EXPECT_DEATH((void)vq::core::Required(std::shared_ptr<int>(), "collector clock"), "missing dependency: collector clock");
}
