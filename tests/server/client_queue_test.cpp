/*
 * Checks how a client's outgoing queue replaces, bounds and shares frames. A push with a key
 * removes the unsent frame under that key and appends the new one, while a push without a key is
 * refused once it would exceed the frame or byte limit.
 */
#include "velkor_tandrel/server/client_queue.hpp"

#include <gtest/gtest.h>

namespace velkor::server {
namespace {

Frame frame(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

std::vector<std::string> texts(ClientQueue& queue) {
    std::vector<std::string> result;
    for (const Frame& f : queue.take_all()) result.push_back(*f);
    return result;
}

TEST(ClientQueue, NewerStateReplacesUnsentStateAndGoesLast) {
    ClientQueue queue;
    queue.push(frame("state 1"), "state:update");
    queue.push(frame("reply"));
    queue.push(frame("state 2"), "state:update");
    EXPECT_EQ(texts(queue), (std::vector<std::string>{"reply", "state 2"}));
}

TEST(ClientQueue, SlowClientBacklogStaysBoundedUnderStateFlood) {
    ClientQueue queue(4);
    // All pushes use one key, so each replaces the one before it and the limit of 4 frames is
    // never reached.
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(queue.push(frame("state " + std::to_string(i)), "state:update"));
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(*queue.pop(), "state 9999");
}

TEST(ClientQueue, OverflowOfOtherFramesIsRefused) {
    ClientQueue queue(3, 1000);
    EXPECT_TRUE(queue.push(frame("a")));
    EXPECT_TRUE(queue.push(frame("b")));
    EXPECT_TRUE(queue.push(frame("c")));
    EXPECT_FALSE(queue.push(frame("d")));
    ClientQueue small(100, 10);
    EXPECT_TRUE(small.push(frame("12345")));
    // With 5 bytes queued, 6 more would make 11, over the limit of 10; the refusal leaves the
    // count at 5.
    EXPECT_FALSE(small.push(frame("123456")));
    EXPECT_EQ(small.bytes(), 5u);
}

TEST(ClientQueue, SharedFrameIsNotCopied) {
    ClientQueue first;
    ClientQueue second;
    Frame shared = frame("broadcast");
    first.push(shared);
    second.push(shared);
    // Comparing pointers instead of text shows that both queues hold the same string object.
    EXPECT_EQ(first.pop().get(), second.pop().get());
}

}  // namespace
}  // namespace velkor::server
