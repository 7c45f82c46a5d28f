/*
 * Runs IsErrorCausedByCtxError over a table of contexts, errors and extra errors. The answer is
 * true only when the context has ended and the error is, wraps or joins a cancel or deadline error
 * or one of the extras.
 */
#include <thread>

#include <gtest/gtest.h>

#include "helpers/errors.h"

using namespace vq;

TEST(IsErrorCausedByCtxError, OnlyOnceTheContextHasEnded) {
    auto [live, cancelLive] = core::Context::WithCancel(core::Context::Background());
    auto [cancelled, cancel] = core::Context::WithCancel(core::Context::Background());
    cancel();
    auto [expired, cancelExpired] = core::Context::WithTimeout(core::Context::Background(), std::chrono::nanoseconds(1));
    // Blocks until the one-nanosecond timeout has passed, so the context has surely ended before
    // the cases run.
    expired.Wait();

    const core::Error errGone = core::Error::Fixed("client gone");
    const core::Error wrappedCancel = core::Error::Wrap(core::ErrCanceled, "failed to search emails");
    const core::Error wrappedDeadline = core::Error::Wrap(core::ErrDeadlineExceeded, "query");
    const core::Error unrelated = core::Error::New("disk on fire");
    const core::Error wrappedGone = core::Error::Wrap(errGone, "read body");

    struct Case {
        const core::Context* ctx;
        core::Error err;
        std::vector<core::Error> extra;
        bool want;
        const char* name;
    };
    // The kinds need not match: a cancelled context with a deadline error counts. Text does not
    // matter: a new error reading "context canceled" is not core::ErrCanceled and gives false.
    const Case cases[] = {
        {&cancelled, wrappedCancel, {}, true, "cancelled, wrapped cancel"},
        {&cancelled, wrappedDeadline, {}, true, "cancelled, deadline error"},
        {&expired, wrappedDeadline, {}, true, "expired, deadline error"},
        {&live, wrappedCancel, {}, false, "live context"},
        {&live, wrappedGone, {errGone}, false, "live context, extra error"},
        {&cancelled, unrelated, {}, false, "unrelated error"},
        {&cancelled, unrelated, {errGone}, false, "unrelated error, other extra"},
        {&cancelled, wrappedGone, {errGone}, true, "extra error"},
        {&cancelled, core::Error::New("context canceled"), {}, false, "same text, other error"},
        {&cancelled, core::Error::Join({unrelated, wrappedCancel}), {}, true, "joined"},
    };
    for (const auto& c : cases) EXPECT_EQ(helpers::IsErrorCausedByCtxError(*c.ctx, c.err, c.extra), c.want) << c.name;
    // Only now, because the live cases need a context that has not ended.
    cancelLive();
    cancelExpired();
}
