/*
 * Exercises the tree of contexts and the wait group with real threads and short real timeouts. An
 * end, by cancel or deadline, travels from a context down to its descendants and runs the
 * callbacks registered on them, while values are looked up from a context towards its ancestors.
 * Parents hold a registration for each live child, and several tests count these to show that
 * nothing piles up. Waits of 10 s are upper limits against hanging, not expected durations.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/waitgroup.h"

using namespace vq::core;
using namespace std::chrono_literals;

namespace {
// A context that has not ended yields "<live>", so a comparison fails with readable text instead
// of dereferencing an empty error.
std::string errText(const Context& c) {
    auto e = c.Err();
    return e ? e->Message() : "<live>";
}
}  // namespace

// The chain runs root, v1, c2, d3, v4, with sibling directly under root. Value layers have no
// cancel of their own and end with the context they wrap.
TEST(Context, CancelReachesEveryDescendantButNotTheParent) {
    auto [root, cancelRoot] = Context::WithCancel(Context::Background());
    Context v1 = Context::WithValue(root, "user", std::string("alice"));
    auto [c2, cancelC2] = Context::WithCancel(v1);
    auto [d3, cancelD3] = Context::WithDeadline(c2, SteadyClock::now() + 1h);
    Context v4 = Context::WithValue(d3, "req", 42);
    auto [sibling, cancelSibling] = Context::WithCancel(root);

    // Ending a child leaves its parent and siblings alone.
    cancelD3();
    EXPECT_EQ(errText(v4), "context canceled");
    EXPECT_FALSE(c2.Done());
    EXPECT_FALSE(sibling.Done());

    cancelRoot();
    for (const Context* c : {&root, &v1, &c2, &d3, &v4, &sibling}) {
        EXPECT_TRUE(c->Done());
        ASSERT_TRUE(c->Err());
        EXPECT_TRUE(Is(*c->Err(), ErrCanceled));
        // A zero wait returns true here because the context has already ended; no time needs to
        // pass.
        EXPECT_TRUE(c->WaitFor(0ms));
    }
    // A child made after the end starts ended.
    auto [late, cancelLate] = Context::WithCancel(v4);
    EXPECT_EQ(errText(late), "context canceled");
    // The values survive the end.
    EXPECT_EQ(*v4.ValueAs<std::string>("user"), "alice");
    EXPECT_EQ(*v4.ValueAs<int>("req"), 42);
}

TEST(Context, DeadlineExpiryEndsTheTreeWithDeadlineExceeded) {
    auto [parent, cancelParent] = Context::WithCancel(Context::Background());
    auto [d, cancelD] = Context::WithTimeout(parent, 30ms);
    auto [child, cancelChild] = Context::WithCancel(Context::WithValue(d, "k", 1));
    auto [early, cancelEarly] = Context::WithCancel(d);
    cancelEarly();  // ended before the deadline: keeps its own reason

    // Both checks hold only while d's 30 ms are still running, so slow set-up must not be added
    // above them.
    EXPECT_FALSE(d.Done());
    EXPECT_FALSE(d.Err());
    ASSERT_TRUE(child.WaitFor(10s));
    EXPECT_EQ(errText(d), "context deadline exceeded");
    EXPECT_TRUE(Is(*d.Err(), ErrDeadlineExceeded));
    EXPECT_EQ(errText(child), "context deadline exceeded");  // the parent's error, not "canceled"
    EXPECT_EQ(errText(early), "context canceled");
    EXPECT_FALSE(parent.Done());

    cancelD();  // cancelling after the end changes nothing
    EXPECT_EQ(errText(d), "context deadline exceeded");

    // A deadline in the past ends the context as it is made, with the deadline error and not a
    // cancel.
    auto [past, cancelPast] = Context::WithDeadline(parent, SteadyClock::now() - 1s);
    EXPECT_EQ(errText(past), "context deadline exceeded");
}

// A child can only bring the end nearer: "later" asks for two hours but keeps its parent's one,
// while "sooner" gets its own 30 minutes. Value and cancel layers pass the nearest deadline on,
// and detaching drops it.
TEST(Context, DeadlineIsTheNearestOneOnThePath) {
    EXPECT_FALSE(Context::Background().Deadline());
    auto soon = SteadyClock::now() + 1h;
    auto [d, cancelD] = Context::WithDeadline(Context::Background(), soon);
    auto [later, cancelLater] = Context::WithDeadline(d, soon + 1h);
    auto [sooner, cancelSooner] = Context::WithDeadline(Context::WithValue(d, "k", 1), soon - 30min);
    auto [plain, cancelPlain] = Context::WithCancel(later);

    EXPECT_EQ(d.Deadline(), soon);
    EXPECT_EQ(later.Deadline(), soon);
    EXPECT_EQ(sooner.Deadline(), soon - 30min);
    EXPECT_EQ(plain.Deadline(), soon);
    EXPECT_EQ(Context::WithValue(plain, "x", 2).Deadline(), soon);
    EXPECT_FALSE(Context::WithoutCancel(plain).Deadline());
}

TEST(Context, WithoutCancelKeepsValuesButNeverEnds) {
    auto [parent, cancel] = Context::WithCancel(Context::WithValue(Context::Background(), "id", std::string("r1")));
    auto [d, cancelD] = Context::WithTimeout(parent, 1ms);
    Context detached = Context::WithoutCancel(Context::WithValue(d, "span", 5));
    auto [child, cancelChild] = Context::WithCancel(detached);
    std::atomic<int> calls{0};
    // The 0 says that nothing was registered: a context that never ends has no moment at which to
    // run the callback.
    EXPECT_EQ(detached.OnDone([&] { ++calls; }), 0u);

    // By now both contexts above the detached one have ended, d by its timeout and the parent by
    // cancel, so either would show if the end leaked through.
    ASSERT_TRUE(d.WaitFor(10s));
    cancel();
    EXPECT_FALSE(detached.Done());
    EXPECT_FALSE(detached.Err());
    EXPECT_FALSE(detached.WaitFor(20ms));
    EXPECT_FALSE(child.Done());
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(*detached.ValueAs<std::string>("id"), "r1");
    EXPECT_EQ(*child.ValueAs<int>("span"), 5);

    cancelChild();  // its own cancel still works
    EXPECT_EQ(errText(child), "context canceled");
}

TEST(Context, ValuesNearestFirstAndTyped) {
    Context c = Context::WithValue(Context::WithValue(Context::Background(), "k", 1), "k", std::string("two"));
    EXPECT_EQ(*c.ValueAs<std::string>("k"), "two");
    // The lookup stops at the nearest "k", which holds a string, and does not go on to the int 1
    // further up.
    EXPECT_EQ(c.ValueAs<int>("k"), nullptr);  // wrong type: none, not a throw
    EXPECT_EQ(c.Value("missing"), nullptr);
    EXPECT_EQ(Context::Background().Value("k"), nullptr);
}

TEST(Context, CallbacksRunExactlyOnceUnderConcurrentCancel) {
    constexpr int kCallbacks = 50, kThreads = 16;
    for (int round = 0; round < 20; ++round) {
        auto [d, cancel] = Context::WithTimeout(Context::Background(), 2ms);  // the timer races too
        auto [c, cancelC] = Context::WithCancel(d);
        std::vector<std::atomic<int>> runs(kCallbacks);
        // Unrelated to d and c, so the removed callback is tested against cancels of its own.
        auto [r, cancelR] = Context::WithCancel(Context::Background());
        std::atomic<int> removedRuns{0};
        uint64_t removed = r.OnDone([&] { ++removedRuns; });
        r.RemoveOnDone(removed);  // removed before the end: never runs
        // Even numbers register on d and odd ones on c, 25 each. Those on c can be set off by c's
        // own cancel, by d's cancel or by d's timer, and must still run once.
        for (int i = 0; i < kCallbacks; ++i) (i % 2 ? c : d).OnDone([&runs, i] { ++runs[i]; });

        // The threads spin on this flag so that their cancels fall as close together as possible.
        std::atomic<bool> go{false};
        std::vector<std::thread> ts;
        // Of the 16 threads six cancel d, five cancel c and five cancel r, so each cancel function
        // is also called repeatedly and at the same time.
        for (int t = 0; t < kThreads; ++t)
            ts.emplace_back([&, f = t % 3 == 0 ? cancel : t % 3 == 1 ? cancelC : cancelR] {
                while (!go) std::this_thread::yield();
                f();
            });
        go = true;
        for (auto& t : ts) t.join();

        ASSERT_TRUE(c.Done());
        ASSERT_TRUE(r.Done());
        EXPECT_EQ(removedRuns.load(), 0);
        for (int i = 0; i < kCallbacks; ++i) EXPECT_EQ(runs[i].load(), 1) << "callback " << i;
        EXPECT_EQ(d.PendingCallbacks(), 0u);
        EXPECT_EQ(c.PendingCallbacks(), 0u);
    }
}

TEST(Context, OnDoneAfterTheEndRunsAtOnceAndCallbacksMayUseTheContext) {
    auto [c, cancel] = Context::WithCancel(Context::Background());
    std::atomic<int> nested{0};
    std::thread::id ranOn;
    // Inside a callback the context is already ended: registering or removing does not block.
    uint64_t self = 0;
    // self is captured by reference because the ID exists only once OnDone has returned. The
    // cancel comes later, so the callback sees the real value, and removing itself from inside
    // must not wait for its own return.
    self = c.OnDone([&, ctx = c] {
        ranOn = std::this_thread::get_id();
        ctx.OnDone([&] { ++nested; });
        ctx.RemoveOnDone(self);
        auto [child, cancelChild] = Context::WithCancel(ctx);
        if (child.Done()) ++nested;
    });
    std::thread([&, f = cancel] { f(); }).join();
    // One count comes from the callback added after the end, which runs at once, and one from the
    // child that was born ended.
    EXPECT_EQ(nested.load(), 2);
    EXPECT_NE(ranOn, std::this_thread::get_id());  // ran on the cancelling thread

    bool now = false;
    EXPECT_EQ(c.OnDone([&] { now = true; }), 0u);
    EXPECT_TRUE(now);
}

// Once RemoveOnDone returns, the callback is either gone or finished; callers rely on that before
// freeing what it uses.
TEST(Context, RemoveOnDoneWaitsForARunThatHasBegun) {
    auto [c, cancel] = Context::WithCancel(Context::Background());
    std::atomic<bool> started{false}, finished{false};
    uint64_t id = c.OnDone([&] {
        started = true;
        std::this_thread::sleep_for(100ms);
        finished = true;
    });
    std::thread canceller([f = cancel] { f(); });
    while (!started) std::this_thread::yield();
    // Called only after the callback reported its start. Any earlier it could simply be removed
    // unrun, and finished would stay false.
    c.RemoveOnDone(id);
    // What the callback uses may now be freed: it has returned.
    EXPECT_TRUE(finished.load());
    canceller.join();
}

TEST(Context, FinishedChildrenLeaveNothingInALongLivedParent) {
    auto [service, cancelService] = Context::WithCancel(Context::Background());
    Context request = Context::WithValue(service, "hub", 1);
    // Only c is cancelled, and d ends through it. The request is a mere value layer, so the
    // registrations land in service, which must be empty again after 1000 rounds.
    for (int i = 0; i < 1000; ++i) {
        auto [c, cancel] = Context::WithCancel(request);
        auto [d, cancelD] = Context::WithTimeout(c, 1h);
        cancel();
    }
    EXPECT_EQ(service.PendingCallbacks(), 0u);

    // Children that end by their deadline, or are dropped, without their cancel being called.
    std::vector<Context> expired;
    for (int i = 0; i < 200; ++i) expired.push_back(Context::WithTimeout(service, 1ms).first);
    for (auto& c : expired) ASSERT_TRUE(c.WaitFor(10s));
    // The returned pair is dropped at once without its cancel being called, so letting go of the
    // context has to remove its registration.
    for (int i = 0; i < 200; ++i) Context::WithCancel(request);
    EXPECT_EQ(service.PendingCallbacks(), 0u);

    // Value and detached layers register nothing; live children are counted.
    for (int i = 0; i < 100; ++i) Context::WithoutCancel(Context::WithValue(request, "i", i));
    auto [live, cancelLive] = Context::WithCancel(request);
    EXPECT_EQ(service.PendingCallbacks(), 1u);
    cancelService();
    EXPECT_TRUE(live.Done());
}

TEST(Context, ConcurrentChildrenAndCancelAcrossThreads) {
    // Many threads make, wait on and end children of one parent while it is ended under them.
    for (int round = 0; round < 5; ++round) {
        auto [parent, cancelParent] = Context::WithCancel(Context::Background());
        WaitGroup wg;
        std::atomic<int> ended{0};
        constexpr int kThreads = 8;
        wg.Add(kThreads);
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; ++t)
            ts.emplace_back([&, t, p = parent] {
                WaitGroupDone done(wg);
                for (int i = 0;; ++i) {
                    // Timeouts cycle through 0, 1 and 2 ms, so some children are ended from the
                    // start and others race their timer against the cancels.
                    auto [c, cancel] = Context::WithTimeout(p, (i % 3) * 1ms);
                    c.OnDone([&] { ++ended; });
                    // Every second child is cancelled right away; the rest end by their deadline
                    // or with the parent.
                    if (i % 2 == t % 2) cancel();
                    if (!c.WaitFor(10s)) ADD_FAILURE() << "child never ended";
                    // Checked only after a child has been made and waited for, so each thread
                    // contributes at least one ended child.
                    if (p.Done()) break;
                }
            });
        std::this_thread::sleep_for(20ms);
        cancelParent();
        for (auto& t : ts) t.join();
        EXPECT_TRUE(wg.WaitFor(0ms));
        EXPECT_GT(ended.load(), 0);
        EXPECT_EQ(parent.PendingCallbacks(), 0u);
    }
}

TEST(WaitGroup, WaitReturnsWhenTheLastTaskLeaves) {
    WaitGroup wg;
    EXPECT_TRUE(wg.WaitFor(0ms));  // nothing to wait for
    std::atomic<int> finished{0};
    wg.Add(3);
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i)
        ts.emplace_back([&, i] {
            // The guard leaves the group when the scope closes, after finished was raised. Once
            // Wait returns, all three increments are therefore visible.
            WaitGroupDone done(wg);
            std::this_thread::sleep_for((i + 1) * 10ms);
            ++finished;
        });
    // The shortest task takes 10 ms, so a wait of 1 ms has to give up.
    EXPECT_FALSE(wg.WaitFor(1ms));
    wg.Wait();
    EXPECT_EQ(finished.load(), 3);
    EXPECT_EQ(wg.Count(), 0);
    for (auto& t : ts) t.join();

    // Leaving on an exception still counts.
    wg.Add(1);
    try {
        // Stack unwinding destroys the guard before the handler is reached, which brings the count
        // back to zero.
        WaitGroupDone done(wg);
        throw std::runtime_error("boom");
    } catch (const std::exception&) {
    }
    EXPECT_TRUE(wg.WaitFor(0ms));
}
