/*
 * Tests a ring buffer of events through its push, pop, count and full calls, both from one thread
 * and with one producer thread and one consumer. The constructor argument is the number of events
 * the ring holds, and the ring uses one slot more than that, so 4 gives capacity 5. The
 * single-thread cases cover a size of 0, a size of 1, indices that wrap past the last slot and
 * pushes refused when the ring is full. The threaded case checks that every event arrives once and
 * in order.
 */
#include "tracers/krxptrace/ptrc_wait_free_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <thread>

namespace {

TEST(WaitFreeBuffer, RingForNoEventsIsAlwaysFull)
{
    // A ring for 0 events is full from the start, so every push is refused and pop leaves its
    // argument as it was (event stays 7).
    WaitFreeBuffer<Event> ring(0);
    Event event = 7;
    EXPECT_FALSE(ring.push(1));
    EXPECT_FALSE(ring.pop(event));
    EXPECT_EQ(event, 7u);
    EXPECT_EQ(ring.count(), 0u);
    EXPECT_TRUE(ring.full());
}

TEST(WaitFreeBuffer, RingForOneEventHoldsOne)
{
    WaitFreeBuffer<Event> ring(1);
    Event event = 0;
    EXPECT_FALSE(ring.full());
    EXPECT_TRUE(ring.push(11));
    EXPECT_TRUE(ring.full()) << "the next push would fail";
    EXPECT_FALSE(ring.push(12));
    EXPECT_EQ(ring.count(), 1u);
    EXPECT_TRUE(ring.pop(event));
    EXPECT_EQ(event, 11u);
    EXPECT_FALSE(ring.full());
    EXPECT_TRUE(ring.push(13));
    EXPECT_TRUE(ring.pop(event));
    EXPECT_EQ(event, 13u);
    EXPECT_FALSE(ring.pop(event));
}

TEST(WaitFreeBuffer, AlternatingPushAndPopWrapsAroundAndStaysEmpty)
{
    WaitFreeBuffer<Event> ring(4);  // capacity 5
    Event event = 0;
    // Five push and pop pairs on capacity 5 move both indices once around the ring and back to
    // slot 0.
    for (Event i = 0; i < 5; ++i) {
        ASSERT_TRUE(ring.push(100 + i));
        EXPECT_EQ(ring.count(), 1u);
        ASSERT_TRUE(ring.pop(event));
        EXPECT_EQ(event, 100 + i);
        EXPECT_EQ(ring.count(), 0u);
    }
    // Both indices are back at slot 0: a full round again, in order.
    for (Event i = 0; i < 4; ++i) {
        ASSERT_TRUE(ring.push(200 + i));
    }
    EXPECT_FALSE(ring.push(204));
    EXPECT_EQ(ring.count(), 4u);
    for (Event i = 0; i < 4; ++i) {
        ASSERT_TRUE(ring.pop(event));
        EXPECT_EQ(event, 200 + i);
    }
    EXPECT_FALSE(ring.pop(event));
}

TEST(WaitFreeBuffer, CountAcrossTheWrap)
{
    WaitFreeBuffer<Event> ring(4);  // capacity 5
    Event event = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(ring.push(1));
        ASSERT_TRUE(ring.pop(event));
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(ring.push(2));
    }
    // The write index is below the read index here, and the count must still come out as 3.
    EXPECT_EQ(ring.count(), 3u);  // write index 1, read index 3
}

TEST(WaitFreeBuffer, RefusedPushStoresNothing)
{
    WaitFreeBuffer<Event> ring(2);
    Event event = 0;
    ASSERT_TRUE(ring.push(1));
    ASSERT_TRUE(ring.push(2));
    // The refused push leaves the queue unchanged, so event 3 is never popped and event 4 follows
    // event 2.
    EXPECT_FALSE(ring.push(3));
    EXPECT_EQ(ring.count(), 2u);
    ASSERT_TRUE(ring.pop(event));
    EXPECT_EQ(event, 1u);
    ASSERT_TRUE(ring.push(4));
    ASSERT_TRUE(ring.pop(event));
    EXPECT_EQ(event, 2u);
    ASSERT_TRUE(ring.pop(event));
    EXPECT_EQ(event, 4u);
    EXPECT_FALSE(ring.pop(event));
}

TEST(WaitFreeBuffer, RequestWithoutA32BitCapacityIsRefused)
{
    // Four events needed capacity 5, so UINT32_MAX events would need a capacity one past what 32
    // bits can hold.
    EXPECT_THROW(WaitFreeBuffer<Event>(UINT32_MAX), std::length_error);
}

TEST(WaitFreeBuffer, OneProducerAndOneConsumerPassEveryEventInOrder)
{
    constexpr uint64_t kEvents = 1 << 20;
    constexpr uint64_t kMix = 0x9E3779B97F4A7C15ULL;  // every bit of an event takes part
    // A small ring makes both threads meet full and empty rings often.
    WaitFreeBuffer<Event> ring(63);
    std::thread producer([&] {
        for (uint64_t i = 0; i < kEvents;) {
            // A refused push retries the same i, so no value is skipped.
            if (ring.push(i * kMix)) {
                ++i;
            }
        }
    });
    uint64_t received = 0;
    uint64_t outOfOrder = 0;
    Event event = 0;
    while (received < kEvents) {
        if (ring.pop(event)) {
            // Mismatches are counted instead of asserted so that the loop still drains all kEvents
            // and the producer can finish before join.
            outOfOrder += event != received * kMix;
            ++received;
        }
    }
    producer.join();
    EXPECT_EQ(outOfOrder, 0u);
    EXPECT_FALSE(ring.pop(event));
    EXPECT_EQ(ring.count(), 0u);
}

}  // namespace
