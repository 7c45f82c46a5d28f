#include "core/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using Queue = vq::core::BoundedQueue<std::string>;

TEST(BoundedQueue, FullQueueDropsAndClosedQueueRefuses) {
    Queue q(2);
    EXPECT_EQ(q.TryPush("a"), Queue::PushResult::Queued);
    EXPECT_EQ(q.TryPush("b"), Queue::PushResult::Queued);
    EXPECT_EQ(q.TryPush("c"), Queue::PushResult::Full);
    EXPECT_EQ(q.Pending(), 2u);
    EXPECT_EQ(*q.Pop(), "a");
    EXPECT_EQ(q.TryPush("d"), Queue::PushResult::Queued);  // the popped item left room
    q.Close();
    EXPECT_EQ(q.TryPush("e"), Queue::PushResult::Closed);
    EXPECT_FALSE(q.Push("f"));
    EXPECT_FALSE(q.Pop());  // what was queued is dropped
}

TEST(BoundedQueue, WaitIdleWaitsForTheItemInHand) {
    Queue q(4);
    q.TryPush("a");
    auto item = q.Pop();
    ASSERT_TRUE(item);
    // Nothing is queued, but the consumer has not finished with its item.
    EXPECT_FALSE(q.WaitIdle(50ms));
    EXPECT_EQ(q.Pending(), 1u);
    std::thread consumer([&] {
        std::this_thread::sleep_for(50ms);
        q.Done();
    });
    EXPECT_TRUE(q.WaitIdle(5s));
    consumer.join();
    EXPECT_EQ(q.Pending(), 0u);
}

TEST(BoundedQueue, CloseWakesEveryWaiter) {
    Queue q(1);
    q.TryPush("a");
    std::atomic<int> woken{0};
    std::thread producer([&] {
        EXPECT_FALSE(q.Push("b"));  // waits for room that never comes
        ++woken;
    });
    std::thread flusher([&] {
        EXPECT_FALSE(q.WaitIdle(10s));
        ++woken;
    });
    Queue empty(1);
    std::thread consumer([&] {
        EXPECT_FALSE(empty.Pop());
        ++woken;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(woken, 0);
    auto start = std::chrono::steady_clock::now();
    q.Close();
    empty.Close();
    producer.join();
    flusher.join();
    consumer.join();
    EXPECT_EQ(woken, 3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(BoundedQueue, WaitingPushGoesInWhenRoomIsMade) {
    Queue q(1);
    q.TryPush("a");
    std::thread producer([&] { EXPECT_TRUE(q.Push("b")); });
    std::this_thread::sleep_for(20ms);  // lets the producer reach its wait for room first
    EXPECT_EQ(*q.Pop(), "a");
    q.Done();
    producer.join();
    EXPECT_EQ(*q.Pop(), "b");
}

TEST(BoundedQueue, DropOldestAndCloseForPushesKeepTheRestInOrder) {
    Queue q(5);
    for (const char* s : {"a", "b", "c", "d"}) q.TryPush(s);
    EXPECT_EQ(q.DropOldest(2), 2u);
    EXPECT_EQ(q.Pending(), 2u);
    q.CloseForPushes();
    EXPECT_EQ(q.TryPush("e"), Queue::PushResult::Closed);
    EXPECT_FALSE(q.Push("f"));
    // What was queued before the close is still handed out, then nothing.
    EXPECT_EQ(*q.Pop(), "c");
    EXPECT_EQ(*q.Pop(), "d");
    EXPECT_FALSE(q.Pop());
    EXPECT_EQ(q.DropOldest(50), 0u);  // fewer than asked when the queue runs empty
}
